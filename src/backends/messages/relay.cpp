#include "backends/messages/relay.h"

#include "backends/messages/reply_reader.h"
#include "core/json_read.h"
#include "wire/anthropic.h"

namespace gw {
namespace {

using json::TextOf;

void MergeUsage(json::Object& counts, const json::Value* usage) {
  if (usage == nullptr || !usage->is_object()) return;
  for (const auto& member : usage->get_object()) counts[member.key()] = member.value();
}

// The value as JSON text with its members in the order they came.
std::string InOrder(const json::Value& value) {
  std::string text;
  json::Writer(text).GenericInOrder(value);
  return text;
}

}  // namespace

void MessagesPassThrough::Ping(std::string& frames) {
  frames += "event: ping\ndata: {\"type\":\"ping\"}\n\n";
}

void MessagesPassThrough::Fail(std::string& frames, std::string_view message,
                               std::string_view code) {
  frames += "event: error\ndata: ";
  frames += AnthropicErrorJson(AnthropicStreamErrorType(code), message);
  frames += "\n\n";
}

StreamOutcome MessagesPassThrough::Dispatch(std::string& frames) {
  std::string event = std::exchange(event_, {});
  std::string data = std::exchange(data_, {});
  const bool has_data = std::exchange(has_data_, false);
  if (!has_data) return StreamOutcome::kContinue;
  auto parsed = json::Parse(data);
  if (!parsed || !parsed->is_object()) {
    diagnostics_.push_back(
        {"Failed to parse chunk as map", parsed ? "not a JSON object" : parsed.error()});
    return StreamOutcome::kContinue;
  }
  auto& object = parsed->get_object();
  const std::string type(TextOf(object.if_contains("type")));
  if (event == "error" || type == "error" || object.contains("error")) {
    const auto* error = object.if_contains("error");
    upstream_error_ = error != nullptr ? UpstreamErrorMessage(*error) : data;
    return StreamOutcome::kUpstreamError;
  }
  if (event.empty()) event = type;
  if (type == "message_start") {
    if (auto* message = object.if_contains("message"); message && message->is_object()) {
      message->get_object()["model"] = model_;
      MergeUsage(usage_counts_, message->get_object().if_contains("usage"));
      usage_ = UsageOfMessages(usage_counts_);
    }
    data = InOrder(*parsed);
  } else if (type == "message_delta") {
    MergeUsage(usage_counts_, object.if_contains("usage"));
    usage_ = UsageOfMessages(usage_counts_);
  }
  frames += "event: ";
  frames += event;
  frames += "\ndata: ";
  frames += data;
  frames += "\n\n";
  return type == "message_stop" ? StreamOutcome::kEnded : StreamOutcome::kContinue;
}

StreamOutcome MessagesPassThrough::Feed(std::string_view bytes, std::string& frames, bool at_end) {
  lines_.Append(bytes);
  for (;;) {
    std::string_view line;
    const auto step = lines_.Next(line);
    if (step == SseLineReader::Step::kTooLong) return StreamOutcome::kLineTooLong;
    if (step == SseLineReader::Step::kNeedMore) {
      if (!at_end) return StreamOutcome::kContinue;
      if (const auto rest = lines_.Rest()) {
        const SseLine last = ClassifyLine(*rest);
        if (last.kind == SseLine::Kind::kData) {
          data_ += has_data_ ? "\n" : "";
          data_ += last.value;
          has_data_ = true;
        }
      }
      const StreamOutcome outcome = Dispatch(frames);
      // A complete reply ends with message_stop.
      return outcome == StreamOutcome::kContinue ? StreamOutcome::kCut : outcome;
    }
    const SseLine classified = ClassifyLine(line);
    switch (classified.kind) {
      case SseLine::Kind::kEvent:
        event_ = classified.value;
        break;
      case SseLine::Kind::kData:
        if (has_data_) data_ += '\n';
        data_ += classified.value;
        has_data_ = true;
        if (data_.size() > kMaxEventData) return StreamOutcome::kLineTooLong;
        break;
      case SseLine::Kind::kBlank:
        if (const StreamOutcome outcome = Dispatch(frames); outcome != StreamOutcome::kContinue) {
          return outcome;
        }
        break;
      case SseLine::Kind::kOther:
        break;
    }
  }
}

PassedMessage PassMessagesDocument(std::string_view body, std::string_view client_model) {
  PassedMessage passed;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) {
    passed.detail = parsed ? std::string("the reply is not a JSON object") : parsed.error();
    return passed;
  }
  auto& message = parsed->get_object();
  if (TextOf(message.if_contains("type")) != "message") {
    if (auto error = DocumentError(message)) passed.upstream_error = std::move(*error);
    passed.detail = "the reply is no message";
    return passed;
  }
  if (const auto* usage = message.if_contains("usage"); usage && usage->is_object()) {
    passed.usage = UsageOfMessages(usage->get_object());
  }
  message["model"] = client_model;
  passed.json = InOrder(*parsed);
  return passed;
}

}  // namespace gw
