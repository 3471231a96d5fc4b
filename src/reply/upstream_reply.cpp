#include "reply/upstream_reply.h"

#include <cmath>

#include "convert/tools.h"
#include "core/json_read.h"

namespace gw {
namespace {

// A value taken as text: strings unchanged, anything else as its JSON text.
std::string TextOf(const json::Value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return json::Write(value);
}

const json::Value* Member(const json::Object& object, std::string_view key) {
  return object.if_contains(key);
}

bool IsNonEmptyObject(const json::Value* value) {
  return value != nullptr && value->is_object() && !value->get_object().empty();
}

const json::Object* FirstChoiceMessage(const json::Object& document) {
  const auto* choices = Member(document, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return nullptr;
  const auto& first = choices->get_array().front();
  if (!first.is_object()) return nullptr;
  const auto* message = Member(first.get_object(), "message");
  return message != nullptr && message->is_object() ? &message->get_object() : nullptr;
}

// A call in the chat form: {"id", "function": {"name", "arguments"}}.
std::optional<ReplyToolCall> ChatFormCall(const json::Value& call) {
  if (!call.is_object()) return std::nullopt;
  const auto* function = Member(call.get_object(), "function");
  if (function == nullptr || !function->is_object()) return std::nullopt;
  ReplyToolCall converted;
  if (const auto* id = Member(call.get_object(), "id")) converted.id = TextOf(*id);
  const auto& fields = function->get_object();
  if (const auto* name = Member(fields, "name")) converted.name = TextOf(*name);
  if (const auto* arguments = Member(fields, "arguments")) {
    converted.arguments = NormalizeToolArg(*arguments);
  }
  return converted;
}

// A "tool_use" item of a content list; its members sit in "tool_use" or beside "type".
std::optional<ReplyToolCall> ContentListCall(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const auto& object = element.get_object();
  const auto* type = Member(object, "type");
  if (type == nullptr || !type->is_string() || type->get_string() != "tool_use")
    return std::nullopt;
  const auto* use = Member(object, "tool_use");
  const json::Object& source = use != nullptr && use->is_object() ? use->get_object() : object;
  ReplyToolCall converted;
  if (const auto* id = Member(source, "tool_use_id")) converted.id = TextOf(*id);
  if (const auto* name = Member(source, "name")) converted.name = TextOf(*name);
  if (const auto* input = Member(source, "input")) converted.arguments = NormalizeToolArg(*input);
  return converted;
}

std::int64_t TokenCount(const json::Value* value) {
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->get_int64();
  if (!value->is_number()) return 0;
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return 0;
  return static_cast<std::int64_t>(number);
}

// A reasoning value of either kind.
ReasoningPiece ReasoningOf(const json::Value* value, bool claude) {
  ReasoningPiece piece;
  piece.present = true;
  if (value == nullptr || !value->is_object()) return piece;
  const auto& object = value->get_object();
  const auto take = [&object](std::string_view key) -> std::string_view {
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_string()) return {};
    return {member->get_string().data(), member->get_string().size()};
  };
  piece.text = take(claude ? "thinking" : "summary");
  piece.opaque = take(claude ? "signature" : "encrypted_content");
  return piece;
}

// The reasoning of an item or chunk of `type` "anthropic" (in `thinking`) or "openai" (in
// `reasoning`); nothing for other types.
ReasoningPiece TypedReasoning(const json::Value* type, const json::Value* thinking,
                              const json::Value* reasoning) {
  if (type == nullptr || !type->is_string()) return {};
  if (type->get_string() == "anthropic") return ReasoningOf(thinking, true);
  if (type->get_string() == "openai") return ReasoningOf(reasoning, false);
  return {};
}

}  // namespace

UsageInfo UsageFrom(const json::Value& usage) {
  UsageInfo info;
  if (!usage.is_object()) return info;
  const auto& counts = usage.get_object();
  info.PromptTokens = TokenCount(Member(counts, "prompt_tokens"));
  info.CompletionTokens = TokenCount(Member(counts, "completion_tokens"));
  info.TotalTokens = TokenCount(Member(counts, "total_tokens"));
  if (const auto* cached = Member(counts, "cache_read_input_tokens")) {
    info.CachedTokens = TokenCount(cached);
  }
  return info;
}

ReasoningPiece ChunkReasoning(const UpstreamChunk& chunk) {
  return TypedReasoning(chunk.type, chunk.thinking, chunk.reasoning);
}

ReplyStep UpstreamReplyBuilder::Apply(const UpstreamChunk& chunk) {
  ReplyStep step;
  if (IsNonEmptyObject(chunk.usage)) reply_.usage = UsageFrom(*chunk.usage);
  if (!reply_.id && chunk.has_choices && chunk.id != nullptr) reply_.id = TextOf(*chunk.id);
  if (!chunk.has_choice || !chunk.has_delta) return step;

  const auto* type = chunk.type;
  if (type != nullptr && type->is_string() && type->get_string() == "tool_use") {
    if (chunk.name != nullptr && chunk.tool_use_id != nullptr) {
      std::string id = TextOf(*chunk.tool_use_id);
      auto [entry, added] = calls_by_id_.try_emplace(id, reply_.tool_calls.size());
      if (added) reply_.tool_calls.push_back({std::move(id), TextOf(*chunk.name), {}});
      step.named_call = current_call_ = entry->second;
      step.began_call = added;
    }
    if (chunk.input != nullptr) {
      std::optional<std::size_t> target = current_call_;
      if (chunk.tool_use_id != nullptr) {
        const auto found = calls_by_id_.find(TextOf(*chunk.tool_use_id));
        target = found != calls_by_id_.end() ? std::optional(found->second) : std::nullopt;
      }
      if (target) {
        step.arguments = NormalizeToolArg(*chunk.input);
        reply_.tool_calls[*target].arguments += step.arguments;
        step.extended_call = target;
      }
    }
  }
  if (const ReasoningPiece piece = ChunkReasoning(chunk); piece.present) {
    step.reasoning = piece.text;
    step.reasoning_opaque = piece.opaque;
    if (keep_text_) reply_.reasoning += piece.text;
    reply_.reasoning_opaque += piece.opaque;
    return step;
  }
  // Both members carry the same text in the upstream's chunks; "text" is read first.
  if (chunk.text != nullptr && chunk.text->is_string()) {
    step.text = chunk.text->get_string();
  } else if (chunk.content != nullptr && chunk.content->is_string()) {
    step.text = chunk.content->get_string();
  }
  if (keep_text_) reply_.text += step.text;
  return step;
}

bool UpstreamReplyCollector::Feed(std::string_view bytes) {
  if (failed_ || ended_) return !failed_;
  if (form_ == Form::kUnknown) {
    const auto first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      document_.append(bytes);  // blank so far: kept for whichever form follows
      return true;
    }
    form_ = bytes[first] == '{' ? Form::kDocument : Form::kStream;
    if (form_ == Form::kStream) {
      reader_.Append(document_);
      document_.clear();
    }
  }
  if (form_ == Form::kDocument) {
    document_.append(bytes);
    return true;
  }
  reader_.Append(bytes);
  return Consume(false);
}

bool UpstreamReplyCollector::Consume(bool at_end) {
  const auto outcome = reader_.Drain(at_end, upstream_error_,
                                     [&](const UpstreamChunk& chunk) { builder_.Apply(chunk); });
  switch (outcome) {
    case StreamOutcome::kContinue:
      return true;
    case StreamOutcome::kEnded:
      ended_ = true;
      return true;
    case StreamOutcome::kUpstreamError:
      failed_ = true;
      return false;
    case StreamOutcome::kLineTooLong:
      failed_ = too_long_ = true;
      return false;
  }
  return false;
}

Result<UpstreamReply> UpstreamReplyCollector::FromDocument() {
  auto parsed = json::Parse(document_);
  document_.clear();
  if (!parsed || !parsed->is_object()) {
    return Failure{"failed to parse response: " +
                   (parsed ? std::string("not an object") : parsed.error())};
  }
  const auto& document = parsed->get_object();
  if (auto error = DocumentError(document)) {
    upstream_error_ = std::move(*error);
    return Failure{upstream_error_};
  }
  UpstreamReply reply;
  if (const auto* id = Member(document, "id")) reply.id = TextOf(*id);
  if (const auto* usage = Member(document, "usage"); IsNonEmptyObject(usage)) {
    reply.usage = UsageFrom(*usage);
  }
  const json::Object* message = FirstChoiceMessage(document);
  if (message == nullptr) return reply;
  if (const auto* content = Member(*message, "content"); content && content->is_string()) {
    reply.text = content->get_string();
  }
  if (const auto* calls = Member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : calls->get_array()) {
      if (auto converted = ChatFormCall(call)) reply.tool_calls.push_back(std::move(*converted));
    }
  }
  if (const auto* list = Member(*message, "content_list"); list && list->is_array()) {
    for (const auto& element : list->get_array()) {
      if (auto converted = ContentListCall(element)) {
        reply.tool_calls.push_back(std::move(*converted));
        continue;
      }
      if (!element.is_object()) continue;
      const auto& item = element.get_object();
      const auto piece =
          TypedReasoning(Member(item, "type"), Member(item, "thinking"), Member(item, "reasoning"));
      reply.reasoning += piece.text;
      reply.reasoning_opaque += piece.opaque;
    }
  }
  return reply;
}

Result<UpstreamReply> UpstreamReplyCollector::Finish() {
  if (form_ == Form::kDocument) return FromDocument();
  if (form_ == Form::kUnknown) {
    reader_.Append(document_);
    document_.clear();
  }
  if (!failed_ && !ended_) Consume(true);
  if (failed_) {
    if (too_long_) return Failure{"failed to read response body: " + std::string(kLineTooLong)};
    return Failure{upstream_error_};
  }
  return builder_.Take();
}

}  // namespace gw
