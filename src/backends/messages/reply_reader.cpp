/*
 * Turns each event of the Messages stream into an UpstreamChunk, and a usage object into UsageInfo
 * with sums that stop at the maximum instead of wrapping. Decode parses one event, branches on its
 * type, keeps the values in the decoder's own members and lets Emit hand out a chunk that merely
 * points at them. The message id, the kind and tool id of each opened block and the token counts
 * live on between calls. Events must therefore come in stream order through one decoder: a delta
 * is understood only by the block opened earlier at its index.
 */
#include "backends/messages/reply_reader.h"

#include <algorithm>
#include <limits>

#include "core/json_read.h"

namespace gw {
namespace {

using json::TextOf;

// Bounds blocks_ and tool_ids_, which grow by one entry per opened block and never shrink: index
// 4095 is the last one taken.
constexpr std::size_t kMaxBlocks = 4096;

// A whole, non-negative number; anything else is none.
std::int64_t Whole(const json::Value* value) {
  if (value == nullptr) return 0;
  // A negative count becomes 0 and one held as uint64 becomes the int64 maximum; a number with a
  // fraction falls through to 0.
  if (value->is_int64()) return std::max<std::int64_t>(value->get_int64(), 0);
  if (value->is_uint64()) return std::numeric_limits<std::int64_t>::max();
  return 0;
}

std::int64_t Count(const json::Object& usage, std::string_view key) {
  return Whole(usage.if_contains(key));
}

// Whole yields no negative numbers, so an overflow here can only be upwards and the maximum is the
// right end to stop at.
std::int64_t Sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

// The chat API's words for why the answer ended, where they differ: a refusal is a content
// filter's, a full context window a length; the others (end_turn, tool_use, max_tokens,
// stop_sequence, pause_turn) are read as they are.
std::string_view FinishWord(std::string_view stop_reason) {
  if (stop_reason == "refusal") return "content_filter";
  if (stop_reason == "model_context_window_exceeded") return "max_tokens";
  return stop_reason;
}

// A tool-use id this long is no id (the endpoint's are a few dozen bytes).
constexpr std::size_t kMaxToolId = 1024;

}  // namespace

// For input 10, cache read 100, cache creation 20 and output 5, PromptTokens is 130 and
// TotalTokens 135.
UsageInfo UsageOfMessages(const json::Object& usage) {
  UsageInfo info;
  const std::int64_t read = Count(usage, "cache_read_input_tokens");
  info.CacheWriteTokens = Count(usage, "cache_creation_input_tokens");
  info.PromptTokens = Sum(Sum(Count(usage, "input_tokens"), read), info.CacheWriteTokens);
  info.CompletionTokens = Count(usage, "output_tokens");
  info.TotalTokens = Sum(info.PromptTokens, info.CompletionTokens);
  // Set only when the upstream names the member, so that a reported 0 is not mixed up with no
  // report.
  if (usage.contains("cache_read_input_tokens")) info.CachedTokens = read;
  return info;
}

// Each member is tested with contains first, because Count gives 0 for a missing one: a
// message_delta with output_tokens alone would otherwise wipe the input count of message_start.
void MessagesEventDecoder::SetUsage(const json::Object& usage) {
  // message_delta's counts are cumulative; members it leaves out keep message_start's.
  if (usage.contains("input_tokens")) input_tokens_ = Count(usage, "input_tokens");
  if (usage.contains("cache_read_input_tokens")) {
    cache_read_ = Count(usage, "cache_read_input_tokens");
  }
  if (usage.contains("cache_creation_input_tokens")) {
    cache_write_ = Count(usage, "cache_creation_input_tokens");
  }
  if (usage.contains("output_tokens")) output_tokens_ = Count(usage, "output_tokens");
}

ChunkEvent MessagesEventDecoder::Emit() {
  // An event that carries nothing for the reply is a chunk without a choice (no frame of its own).
  if (chunk_.delta_empty && chunk_.usage == nullptr && chunk_.finish_reason == nullptr) {
    chunk_.has_choices = chunk_.has_choice = chunk_.has_delta = false;
  }
  ChunkEvent event;
  event.kind = ChunkEvent::Kind::kChunk;
  // The chunk belongs to the decoder: the next Decode overwrites it and the values it points at,
  // so the caller has to read it before then.
  event.chunk = &chunk_;
  return event;
}

ChunkEvent MessagesEventDecoder::Decode(std::string_view data) {
  ChunkEvent event;
  auto parsed = json::Parse(data);
  if (!parsed || !parsed->is_object()) {
    event.kind = ChunkEvent::Kind::kSkipped;
    event.error = parsed ? "not a JSON object" : parsed.error();
    return event;
  }
  const auto& object = parsed->get_object();
  const std::string_view type = TextOf(object.if_contains("type"));
  // An error member fails the event whatever its type; an error event without one is reported with
  // its whole data as the message.
  if (const auto* error = object.if_contains("error"); error != nullptr || type == "error") {
    event.kind = ChunkEvent::Kind::kError;
    event.error = error != nullptr ? UpstreamErrorMessage(*error) : std::string(data);
    return event;
  }
  if (type == "message_stop") {
    event.kind = ChunkEvent::Kind::kDone;
    return event;
  }

  // Starting from an empty chunk keeps pointers set for the previous event from being read again.
  // Only the id is carried over.
  chunk_ = UpstreamChunk{};
  chunk_.id = id_.is_null() ? nullptr : &id_;
  chunk_.has_choices = chunk_.has_choice = chunk_.has_delta = true;
  const auto* index_value = object.if_contains("index");
  // A missing or non-integer index becomes -1. The cast then gives a huge number, but it
  // subscripts nothing: a block start tests index < 0 first, and a delta tests known.
  const std::int64_t index =
      index_value != nullptr && index_value->is_int64() ? index_value->get_int64() : -1;
  const auto at = static_cast<std::size_t>(index);
  const bool known = index >= 0 && at < blocks_.size();

  if (type == "message_start") {
    if (const auto* message = object.if_contains("message"); message && message->is_object()) {
      if (const auto* id = message->get_object().if_contains("id"); id && id->is_string()) {
        id_ = *id;
        chunk_.id = &id_;
      }
      if (const auto* usage = message->get_object().if_contains("usage");
          usage && usage->is_object()) {
        SetUsage(usage->get_object());
      }
    }
    // Nothing to say yet: the id goes with every later chunk.
    chunk_.has_choices = chunk_.has_choice = chunk_.has_delta = false;
    return Emit();
  }
  if (type == "content_block_start") {
    // Blocks come in order from 0: only the next one is taken, and only so many (an upstream that
    // opens blocks without end costs no more).
    const auto* block = object.if_contains("content_block");
    if (index < 0 || at != blocks_.size() || at >= kMaxBlocks || block == nullptr ||
        !block->is_object()) {
      event.kind = ChunkEvent::Kind::kSkipped;
      event.error = "a content block out of order";
      return event;
    }
    const auto& content = block->get_object();
    std::string_view kind = TextOf(content.if_contains("type"));
    const std::string_view id = TextOf(content.if_contains("id"));
    // Such a block is still recorded, as kOther. Its slot keeps the indexes of later blocks in
    // step, while its own deltas match no branch below and give nothing.
    if ((kind == "thinking" && thinking_seen_) || (kind == "tool_use" && id.size() > kMaxToolId)) {
      kind = "passed over";
    }
    if (kind == "thinking") thinking_seen_ = true;
    blocks_.push_back(kind == "text"       ? Block::kText
                      : kind == "thinking" ? Block::kThinking
                      : kind == "tool_use" ? Block::kToolUse
                                           : Block::kOther);
    // Pushed for every block, empty for other kinds, so that tool_ids_ and blocks_ share one
    // index.
    tool_ids_.emplace_back(kind == "tool_use" ? id : "");
    if (kind == "tool_use") {
      // The opening chunk carries the call's id and name; its input follows in input_json_delta
      // events, whose chunks repeat the id but not the name.
      type_ = "tool_use";
      tool_use_id_ = tool_ids_.back();
      name_ = TextOf(content.if_contains("name"));
      chunk_.type = &type_;
      chunk_.tool_use_id = &tool_use_id_;
      chunk_.name = &name_;
      chunk_.delta_empty = false;
      return Emit();
    }
    // For kinds other than text and thinking the looked-up value is thrown away by the next test.
    // Text already present when the block opens is passed on like a first delta.
    const std::string_view text = TextOf(content.if_contains(kind == "text" ? "text" : "thinking"));
    if ((kind == "text" || kind == "thinking") && !text.empty()) {
      if (kind == "text") {
        text_ = text;
        chunk_.text = &text_;
      } else {
        type_ = "anthropic";
        thinking_ = json::Object{{"thinking", text}};
        chunk_.type = &type_;
        chunk_.thinking = &thinking_;
      }
      chunk_.delta_empty = false;
    }
    return Emit();
  }
  if (type == "content_block_delta") {
    const auto* delta = object.if_contains("delta");
    if (!known || delta == nullptr || !delta->is_object()) {
      event.kind = ChunkEvent::Kind::kSkipped;
      event.error = "a delta of no open content block";
      return event;
    }
    const auto& piece = delta->get_object();
    const std::string_view kind = TextOf(piece.if_contains("type"));
    // A delta counts only if its kind fits the kind its block was opened with; a mismatch ends in
    // the last branch, as a chunk without a choice.
    if (kind == "text_delta" && blocks_[at] == Block::kText) {
      text_ = TextOf(piece.if_contains("text"));
      chunk_.text = &text_;
    } else if ((kind == "thinking_delta" || kind == "signature_delta") &&
               blocks_[at] == Block::kThinking) {
      type_ = "anthropic";
      const bool signature = kind == "signature_delta";
      thinking_ = json::Object{{signature ? "signature" : "thinking",
                                TextOf(piece.if_contains(signature ? "signature" : "thinking"))}};
      chunk_.type = &type_;
      chunk_.thinking = &thinking_;
    } else if (kind == "input_json_delta" && blocks_[at] == Block::kToolUse) {
      type_ = "tool_use";
      // The event names its block by index alone, so the call's id comes from what
      // content_block_start stored.
      tool_use_id_ = tool_ids_[at];
      input_ = TextOf(piece.if_contains("partial_json"));
      chunk_.type = &type_;
      chunk_.tool_use_id = &tool_use_id_;
      chunk_.input = &input_;
    } else {
      return Emit();  // citations, redacted or server blocks: nothing OpenAI's shapes carry
    }
    chunk_.delta_empty = false;
    return Emit();
  }
  if (type == "message_delta") {
    if (const auto* usage = object.if_contains("usage"); usage && usage->is_object()) {
      SetUsage(usage->get_object());
    }
    // With input 10 and cache read 100 from message_start and output 5 here, the chunk says prompt
    // 110, completion 5, total 115.
    const std::int64_t prompt = Sum(Sum(input_tokens_, cache_read_), cache_write_);
    json::Object usage{{"prompt_tokens", prompt},
                       {"completion_tokens", output_tokens_},
                       {"total_tokens", Sum(prompt, output_tokens_)}};
    // The cache members as the other endpoints report them: only when the cache was used.
    if (cache_read_ > 0) usage["cache_read_input_tokens"] = cache_read_;
    if (cache_write_ > 0) usage["cache_write_input_tokens"] = cache_write_;
    // Moved into a member because the chunk holds only a pointer, which must outlast this
    // function.
    usage_ = std::move(usage);
    chunk_.usage = &usage_;
    if (const auto* delta = object.if_contains("delta"); delta && delta->is_object()) {
      const std::string_view reason = TextOf(delta->get_object().if_contains("stop_reason"));
      if (!reason.empty()) {
        finish_ = FinishWord(reason);
        chunk_.finish_reason = &finish_;
      }
    }
    return Emit();
  }
  // ping, content_block_stop, and events added later: nothing for the reply.
  chunk_.has_choices = chunk_.has_choice = chunk_.has_delta = false;
  return Emit();
}

}  // namespace gw
