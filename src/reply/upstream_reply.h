// The upstream's answer as one model, whichever form it came in (an event stream, or one JSON
// document): every route renders its non-streamed replies from it, and the responses and Messages
// streams build it as they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "reply/upstream_reader.h"
#include "wire/chat.h"

namespace gw {

struct ReplyToolCall {
  std::string id;  // the upstream's tool-use id
  std::string name;
  std::string arguments;  // JSON text as collected; may be empty
};

struct UpstreamReply {
  std::optional<std::string> id;  // the upstream's reply id, when it gave one
  std::string text;
  std::vector<ReplyToolCall> tool_calls;  // in the order they began
  std::optional<UsageInfo> usage;         // the last non-empty usage reported
  // The model's reasoning: Claude's thinking or an OpenAI model's summary, and the opaque value
  // (a signature, encrypted content) that must come back with it when the conversation goes on.
  std::string reasoning;
  std::string reasoning_opaque;
  // The upstream's last finish reason as it said it ("stop", "length", "content_filter", ...);
  // empty when it gave none.
  std::string finish_reason;
  // The client's stop sequence the text was cut at (the service's, not the upstream's), or empty.
  std::string stop_sequence;
};

// Cuts the reply's text at the first of the client's stop sequences: what came after it (the rest
// of the text, tool calls) was never part of the answer, and the answer ended with a full stop.
void ApplyStopSequences(UpstreamReply& reply, const std::vector<std::string>& sequences);

// Why an answer ended, as a client is told: the upstream's word, or a full stop (with tool calls
// or without) when it gave none or one of its own.
enum class FinishKind { kStop, kToolCalls, kLength, kContentFilter };
FinishKind FinishOf(std::string_view upstream_reason, bool has_tool_calls);
// The chat API's word for it.
std::string_view ChatFinishReason(FinishKind kind);

// Token counts of a usage object: whole numbers as they are, fractions cut to whole ones, and
// anything else (or out of range) 0; "cache_read_input_tokens" as the cached prompt tokens; the
// total at least prompt, completion and Cortex Guard ("guard_tokens") tokens together.
UsageInfo UsageFrom(const json::Value& usage);

// The reasoning a chunk carries: Claude's {"thinking", "signature"} ("anthropic" deltas), an
// OpenAI model's {"summary", "encrypted_content"} ("openai" deltas), either of which may be
// missing, or the chat completions endpoint's "reasoning_content" text. The API reference's
// StreamingAnthropicOutput (snowflakedb/snowflake-rest-api-specs, cortex-inference.yaml) "Contains
// either the thinking tokens or signature"; client libraries report that Claude 5 streams several
// of each (posit-dev/chatlas#431), which the reply joins.
struct ReasoningPiece {
  bool present = false;  // the chunk is a reasoning delta
  std::string_view text;
  std::string_view opaque;
};
ReasoningPiece ChunkReasoning(const UpstreamChunk& chunk);

// What one chunk of the event stream added to the reply.
struct ReplyStep {
  std::string_view text;                  // the text piece, empty when none
  std::string_view reasoning;             // a piece of reasoning, empty when none
  std::string_view reasoning_opaque;      // a piece of the value that goes with it
  std::optional<std::size_t> named_call;  // the tool call this chunk names (with its id and name)
  bool began_call = false;                // which began with this chunk
  std::optional<std::size_t> extended_call;  // the call `arguments` belongs to
  std::string arguments;                     // a piece of that call's arguments
};

// Builds a reply from the event stream's chunks, one at a time.
class UpstreamReplyBuilder {
 public:
  enum class Keep { kAll, kToolCalls };
  // With kToolCalls, text pieces are reported but not kept (a relay that passes them on at once).
  // Calls past the first `max_calls` are left out (their pieces too) and only counted.
  explicit UpstreamReplyBuilder(Keep keep = Keep::kAll, std::size_t max_calls = kAnyToolCalls)
      : keep_text_(keep == Keep::kAll), max_calls_(max_calls) {}

  ReplyStep Apply(const UpstreamChunk& chunk);
  const UpstreamReply& reply() const { return reply_; }
  UpstreamReply Take() { return std::move(reply_); }
  // How many tool calls were left out.
  std::size_t left_out_calls() const { return left_out_calls_; }

 private:
  // A tool-call piece: a call named by `id` and `name`, and/or a piece of input for the call `id`
  // names (the current call when it names none, or one not seen).
  void ApplyToolPiece(const json::Value* id, const json::Value* name, const json::Value* input,
                      ReplyStep& step);
  // OpenAI's streamed tool calls: only a call's first item has its id; later ones say its index.
  void ApplyIndexedCalls(const json::Array& calls, ReplyStep& step);

  bool keep_text_;
  std::size_t max_calls_;
  std::size_t left_out_calls_ = 0;
  UpstreamReply reply_;
  std::map<std::string, std::size_t, std::less<>> calls_by_id_;
  std::set<std::string, std::less<>> left_out_ids_;
  std::optional<std::size_t> current_call_;
  // The id of each index's call; indices come in order from 0, so one past the last is the only
  // new one taken (a piece naming another index goes to the current call).
  std::vector<json::Value> ids_by_index_;
};

// The reply of a non-streamed call, from whichever form the body takes (told apart by its first
// non-blank byte).
class UpstreamReplyCollector {
 public:
  // Body bytes as they arrive; false once the body cannot be read further.
  bool Feed(std::string_view bytes);
  // See UpstreamChunkReader::RequireEnd.
  void RequireEnd() { reader_.RequireEnd(); }
  // See UpstreamChunkReader::DecodeWith.
  void DecodeWith(std::unique_ptr<ChunkDecoder> decoder) { reader_.DecodeWith(std::move(decoder)); }
  // At the end of the body: the reply, or why there is none (`upstream_error` is set when the
  // upstream reported one).
  Result<UpstreamReply> Finish();
  const std::string& upstream_error() const { return upstream_error_; }

 private:
  bool Consume(bool at_end);
  Result<UpstreamReply> FromDocument();

  enum class Form { kUnknown, kDocument, kStream } form_ = Form::kUnknown;
  std::string document_;
  UpstreamChunkReader reader_;
  UpstreamReplyBuilder builder_;
  bool failed_ = false;
  bool too_long_ = false;
  bool cut_ = false;
  bool ended_ = false;
  std::string upstream_error_;
};

}  // namespace gw
