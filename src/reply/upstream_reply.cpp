#include "reply/upstream_reply.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json_read.h"
#include "reply/stop_sequences.h"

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

const json::Value* FirstChoiceMember(const json::Object& document, std::string_view key) {
  const auto* choices = Member(document, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return nullptr;
  const auto& first = choices->get_array().front();
  return first.is_object() ? Member(first.get_object(), key) : nullptr;
}

const json::Object* FirstChoiceMessage(const json::Object& document) {
  const auto* message = FirstChoiceMember(document, "message");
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

// A "tool_use" item of a content list; its members sit in "tool_use" or beside "type", or, in the
// untyped form of the Cortex REST API user guide, in an item of their own.
std::optional<ReplyToolCall> ContentListCall(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const auto& object = element.get_object();
  const auto* type = Member(object, "type");
  if (type == nullptr) {
    if (Member(object, "tool_use_id") == nullptr || Member(object, "name") == nullptr) {
      return std::nullopt;
    }
  } else if (!type->is_string() || type->get_string() != "tool_use") {
    return std::nullopt;
  }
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
  // Cortex Guard's tokens are paid for too: a total that leaves them out is made whole.
  std::int64_t sum = 0;
  for (const std::int64_t part :
       {info.PromptTokens, info.CompletionTokens, TokenCount(Member(counts, "guard_tokens"))}) {
    if (__builtin_add_overflow(sum, part, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  }
  info.TotalTokens = std::max(TokenCount(Member(counts, "total_tokens")), sum);
  if (const auto* cached = Member(counts, "cache_read_input_tokens")) {
    info.CachedTokens = TokenCount(cached);
  } else if (const auto* details = Member(counts, "prompt_tokens_details");
             details != nullptr && details->is_object()) {
    // The chat completions endpoint reports them where OpenAI does.
    if (const auto* tokens = Member(details->get_object(), "cached_tokens")) {
      info.CachedTokens = TokenCount(tokens);
    }
  }
  info.CacheWriteTokens = TokenCount(Member(counts, "cache_write_input_tokens"));
  return info;
}

ReasoningPiece ChunkReasoning(const UpstreamChunk& chunk) {
  if (const auto* text = chunk.reasoning_content;
      text != nullptr && text->is_string() && !text->get_string().empty()) {
    return {true, {text->get_string().data(), text->get_string().size()}, {}};
  }
  return TypedReasoning(chunk.type, chunk.thinking, chunk.reasoning);
}

FinishKind FinishOf(std::string_view upstream_reason, bool has_tool_calls) {
  if (upstream_reason == "length" || upstream_reason == "max_tokens") return FinishKind::kLength;
  // A Cortex Guard block says "prohibited_content".
  if (upstream_reason == "content_filter" || upstream_reason == "prohibited_content") {
    return FinishKind::kContentFilter;
  }
  return has_tool_calls ? FinishKind::kToolCalls : FinishKind::kStop;
}

std::string_view ChatFinishReason(FinishKind kind) {
  switch (kind) {
    case FinishKind::kLength:
      return "length";
    case FinishKind::kContentFilter:
      return "content_filter";
    case FinishKind::kToolCalls:
      return "tool_calls";
    case FinishKind::kStop:
      break;
  }
  return "stop";
}

void UpstreamReplyBuilder::ApplyToolPiece(const json::Value* id, const json::Value* name,
                                          const json::Value* input, ReplyStep& step) {
  if (name != nullptr && id != nullptr) {
    std::string key = TextOf(*id);
    const bool known = calls_by_id_.contains(key) || left_out_ids_.contains(key);
    if (!known && reply_.tool_calls.size() >= max_calls_) {
      // Its later pieces, named by this id or by none, go nowhere either.
      left_out_ids_.insert(std::move(key));
      ++left_out_calls_;
      current_call_.reset();
      return;
    }
    if (left_out_ids_.contains(key)) return;
    auto [entry, added] = calls_by_id_.try_emplace(key, reply_.tool_calls.size());
    if (added) reply_.tool_calls.push_back({std::move(key), TextOf(*name), {}});
    current_call_ = entry->second;
    if (!step.named_call) {
      step.named_call = entry->second;
      step.began_call = added;
    }
  }
  if (input == nullptr) return;
  std::optional<std::size_t> target = current_call_;
  if (id != nullptr) {
    const auto found = calls_by_id_.find(TextOf(*id));
    if (found != calls_by_id_.end()) target = found->second;
    if (left_out_ids_.contains(TextOf(*id))) return;
  }
  if (!target) return;
  std::string piece = NormalizeToolArg(*input);
  reply_.tool_calls[*target].arguments += piece;
  // One call's pieces per step; a second call's (never seen in one chunk) is kept, not reported.
  if (!step.extended_call || step.extended_call == target) {
    step.extended_call = target;
    step.arguments += piece;
  }
}

void UpstreamReplyBuilder::ApplyIndexedCalls(const json::Array& calls, ReplyStep& step) {
  for (const auto& element : calls) {
    if (!element.is_object()) continue;
    const auto& call = element.get_object();
    const auto* index = Member(call, "index");
    std::optional<std::size_t> slot;
    if (index != nullptr && index->is_int64() && index->get_int64() >= 0 &&
        static_cast<std::uint64_t>(index->get_int64()) <= ids_by_index_.size()) {
      slot = static_cast<std::size_t>(index->get_int64());
    }
    const json::Value* id = Member(call, "id");
    if (id != nullptr && id->is_string() && !id->get_string().empty()) {
      if (slot == ids_by_index_.size()) {
        ids_by_index_.push_back(*id);
      } else if (slot) {
        ids_by_index_[*slot] = *id;
      }
    } else if (slot == ids_by_index_.size()) {
      // A new call without an id is a call of its own all the same: it gets one made up, unique
      // within the reply (and across replies, with the reply's id).
      std::string made_up = "call_";
      if (reply_.id) made_up += *reply_.id + "_";
      made_up += std::to_string(*slot);
      ids_by_index_.emplace_back(std::string_view(made_up));
      id = &ids_by_index_.back();
    } else {
      id = slot ? &ids_by_index_[*slot] : nullptr;
    }
    const auto* function = Member(call, "function");
    const json::Object* fields =
        function != nullptr && function->is_object() ? &function->get_object() : nullptr;
    const json::Value* name = fields != nullptr ? Member(*fields, "name") : nullptr;
    const json::Value* arguments = fields != nullptr ? Member(*fields, "arguments") : nullptr;
    if (name != nullptr && name->is_null()) name = nullptr;
    if (arguments != nullptr && arguments->is_null()) arguments = nullptr;
    ApplyToolPiece(id, name, arguments, step);
  }
}

ReplyStep UpstreamReplyBuilder::Apply(const UpstreamChunk& chunk) {
  ReplyStep step;
  if (IsNonEmptyObject(chunk.usage)) reply_.usage = UsageFrom(*chunk.usage);
  if (!reply_.id && chunk.has_choices && chunk.id != nullptr) reply_.id = TextOf(*chunk.id);
  for (const auto* finish : {chunk.reply_finish_reason, chunk.finish_reason}) {
    if (finish != nullptr && finish->is_string()) reply_.finish_reason = finish->get_string();
  }
  if (!chunk.has_choice || !chunk.has_delta) return step;

  const auto* type = chunk.type;
  const bool typed_tool_use =
      type != nullptr && type->is_string() && type->get_string() == "tool_use";
  if (typed_tool_use) ApplyToolPiece(chunk.tool_use_id, chunk.name, chunk.input, step);
  if (!typed_tool_use && chunk.content_list != nullptr && chunk.content_list->is_array()) {
    // The Cortex REST API user guide's form: untyped items, {"tool_use_id","name"} opening a call,
    // {"input"} after.
    for (const auto& element : chunk.content_list->get_array()) {
      if (!element.is_object() || element.get_object().contains("type")) continue;
      const auto& item = element.get_object();
      ApplyToolPiece(item.if_contains("tool_use_id"), item.if_contains("name"),
                     item.if_contains("input"), step);
    }
  }
  if (chunk.tool_calls != nullptr && chunk.tool_calls->is_array()) {
    ApplyIndexedCalls(chunk.tool_calls->get_array(), step);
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
    case StreamOutcome::kCut:
      failed_ = cut_ = true;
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
  if (const auto* finish = Member(document, "finish_reason"); finish && finish->is_string()) {
    reply.finish_reason = finish->get_string();
  }
  if (const auto* finish = FirstChoiceMember(document, "finish_reason");
      finish && finish->is_string()) {
    reply.finish_reason = finish->get_string();
  }
  const json::Object* message = FirstChoiceMessage(document);
  if (message == nullptr) return reply;
  if (const auto* content = Member(*message, "content"); content && content->is_string()) {
    reply.text = content->get_string();
  }
  if (const auto* reasoning = Member(*message, "reasoning_content");
      reasoning != nullptr && reasoning->is_string()) {
    reply.reasoning = reasoning->get_string();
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
      // An untyped input piece continues the call before it.
      if (const auto* input = Member(item, "input");
          input != nullptr && !item.contains("type") && !reply.tool_calls.empty()) {
        reply.tool_calls.back().arguments += NormalizeToolArg(*input);
        continue;
      }
      // Thinking as the API reference writes it ({"thinking":{...}}) or as the Cortex REST API user
      // guide's multi-turn example nests it ({"anthropic":{"thinking":{...}}}).
      const json::Value* thinking = Member(item, "thinking");
      if (const auto* nested = Member(item, "anthropic");
          thinking == nullptr && nested != nullptr && nested->is_object()) {
        thinking = Member(nested->get_object(), "thinking");
      }
      const auto piece = TypedReasoning(Member(item, "type"), thinking, Member(item, "reasoning"));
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
    if (cut_) return Failure{std::string(kCutShort)};
    return Failure{upstream_error_};
  }
  return builder_.Take();
}

void ApplyStopSequences(UpstreamReply& reply, const std::vector<std::string>& sequences) {
  CutText cut = CutAtStopSequence(std::move(reply.text), sequences);
  reply.text = std::move(cut.text);
  if (cut.sequence.empty()) return;
  reply.stop_sequence = std::move(cut.sequence);
  reply.tool_calls.clear();
  reply.finish_reason = "stop";
}

}  // namespace gw
