#include "backends/messages/relay.h"

#include <algorithm>

#include "backends/messages/reply_reader.h"
#include "core/json_read.h"
#include "wire/anthropic.h"

namespace gw {
namespace {

using json::TextOf;

// The counts a usage object holds, over those before (message_delta's are cumulative).
void MergeUsage(json::Object& counts, const json::Value* usage) {
  if (usage == nullptr || !usage->is_object()) return;
  for (const std::string_view key : {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                     "cache_creation_input_tokens"}) {
    if (const auto* count = usage->get_object().if_contains(key)) counts[key] = *count;
  }
}

// Checked for every event: a plain loop (a search over a set of characters looks each one up).
bool IsEventName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  });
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
  const std::string_view type =
      upstream_error_type_.empty() ? AnthropicStreamErrorType(code) : upstream_error_type_;
  frames += AnthropicErrorJson(type, message);
  frames += "\n\n";
}

void MessagesPassThrough::NoteError(const json::Value* error, std::string_view data) {
  upstream_error_ = error != nullptr ? UpstreamErrorMessage(*error) : std::string(data);
  if (error == nullptr || !error->is_object()) return;
  const std::string_view type = TextOf(error->get_object().if_contains("type"));
  // One of the API's error types, as a word: anything else says nothing a client acts on.
  if (IsEventName(type)) upstream_error_type_ = type;
}

void MessagesPassThrough::CountUsage(const json::Value* usage) {
  MergeUsage(usage_counts_, usage);
  usage_ = UsageOfMessages(usage_counts_);
}

StreamOutcome MessagesPassThrough::Dispatch(std::string& frames) {
  // The event's name and data are emptied for the next, their memory kept (one event after the
  // other costs no allocation).
  struct Emptied {
    MessagesPassThrough& relay;
    ~Emptied() {
      relay.event_.clear();
      relay.data_.clear();
      relay.has_data_ = false;
    }
  } emptied{*this};
  std::string& event = event_;
  const std::string& data = data_;
  if (!has_data_) return StreamOutcome::kContinue;
  // Most events go on as they came: checked as JSON and read for an error and the usage only, by
  // the same reader as the other upstreams' chunks. message_start (whose model is the client's),
  // an event without a usable name, and data that came in several lines or holds a carriage
  // return (JSON takes both as white space, the client's framing does not) are written again.
  const bool rewrite = event == "message_start" || !IsEventName(event) ||
                       data.find('\r') != std::string::npos || data.find('\n') != std::string::npos;
  if (!rewrite) {
    const UpstreamChunk* chunk = nullptr;
    std::string error;
    const auto status = parser_.Parse(data, chunk, error);
    if (status != UpstreamChunkParser::Status::kChunk) {
      diagnostics_.push_back(
          {"Failed to parse chunk as map",
           status == UpstreamChunkParser::Status::kInvalid ? error : "not a JSON object"});
      return StreamOutcome::kContinue;
    }
    if (event == "error" || chunk->error != nullptr) {
      NoteError(chunk->error, data);
      return StreamOutcome::kUpstreamError;
    }
    if (event == "message_delta") CountUsage(chunk->usage);
    AppendEvent(frames, event, data);
    return event == "message_stop" ? StreamOutcome::kEnded : StreamOutcome::kContinue;
  }
  auto parsed = json::Parse(data);
  if (!parsed || !parsed->is_object()) {
    diagnostics_.push_back(
        {"Failed to parse chunk as map", parsed ? "not a JSON object" : parsed.error()});
    return StreamOutcome::kContinue;
  }
  auto& object = parsed->get_object();
  const std::string type(TextOf(object.if_contains("type")));
  if (event == "error" || type == "error" || object.contains("error")) {
    NoteError(object.if_contains("error"), data);
    return StreamOutcome::kUpstreamError;
  }
  // The event's name as the upstream gave it, or its type; without a name that is a plain word
  // the event is passed over.
  if (!IsEventName(event)) event = type;
  if (!IsEventName(event)) {
    diagnostics_.push_back({"Passed over an event without a name", type});
    return StreamOutcome::kContinue;
  }
  if (type == "message_start") {
    if (auto* message = object.if_contains("message"); message && message->is_object()) {
      message->get_object()["model"] = model_;
      CountUsage(message->get_object().if_contains("usage"));
    }
  } else if (type == "message_delta") {
    CountUsage(object.if_contains("usage"));
  }
  AppendEvent(frames, event, InOrder(*parsed));
  return type == "message_stop" ? StreamOutcome::kEnded : StreamOutcome::kContinue;
}

void MessagesPassThrough::AppendEvent(std::string& frames, std::string_view event,
                                      std::string_view data) {
  frames += "event: ";
  frames += event;
  frames += "\ndata: ";
  frames += data;
  frames += "\n\n";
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
