// Chat replies: each upstream chunk translated into an OpenAI chat-completion chunk, the stream
// relay's frames, and the single completion of a non-streamed request. Pure and sans-I/O: bytes of
// the upstream body go in, frames or a completion come out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/sources.h"
#include "reply/stop_sequences.h"
#include "reply/upstream_reader.h"
#include "reply/upstream_reply.h"
#include "wire/chat.h"

namespace gw {

struct chatStreamState {
  // The tool calls so far, in index order.
  UpstreamReplyBuilder calls{UpstreamReplyBuilder::Keep::kToolCalls};
  bool roleSent = false;
  std::string finish;  // the upstream's last finish reason, for a later usage-only chunk
};

struct ToolCallEntry {
  const ReplyToolCall* call = nullptr;
  std::size_t index = 0;
  bool opening = false;   // with the name
  std::string arguments;  // the fragment ("" for a bare opening)
};

// One translated chunk. Pointers refer into the upstream chunk it was made from.
struct TranslatedChunk {
  bool finish = false;  // a finish or usage chunk: carries "finish_reason" and "usage"
  const json::Value* id = nullptr;
  const json::Value* created = nullptr;
  bool role = false;
  const json::Value* content = nullptr;
  std::string_view reasoning;  // written as "reasoning_content" when not empty
  std::optional<ToolCallEntry> tool_call;
  std::string_view finish_reason;      // the chat API's word, for a finish chunk
  const json::Value* usage = nullptr;  // null: written as null
  bool usage_key = true;               // finish chunks carry "usage"; our closing one not
};

std::optional<TranslatedChunk> TransformSnowflakeChunk(const UpstreamChunk& chunk,
                                                       chatStreamState& state, bool tools);

// "data: {chunk}\n\n"; the clock of `sources` stands in for an id or time the upstream left out.
void AppendChunkFrame(std::string& out, const TranslatedChunk& chunk, std::string_view model,
                      const ReplySources& sources);

// The stream relay's translation: upstream bytes in, client frames out.
class ChatStreamTranslator {
 public:
  // Calls past the first `max_calls` are left out (see kAnyToolCalls); the answer ends at the
  // first of `stop_sequences`.
  // `include_usage`: the client asked (stream_options.include_usage) for a last chunk with no
  // choices and the usage, as OpenAI sends it.
  ChatStreamTranslator(bool tools, std::string model, const ReplySources& sources,
                       std::size_t max_calls = kAnyToolCalls, bool include_usage = false,
                       std::vector<std::string> stop_sequences = {})
      : tools_(tools),
        include_usage_(include_usage),
        model_(std::move(model)),
        sources_(sources),
        cutter_(std::move(stop_sequences)) {
    state_.calls = UpstreamReplyBuilder(UpstreamReplyBuilder::Keep::kToolCalls, max_calls);
  }

  // A chat stream opens with its first chunk: nothing before it.
  void Prologue(std::string&) {}
  // Appends the frames for what `bytes` completes. With `at_end` the body has ended.
  StreamOutcome Feed(std::string_view bytes, std::string& frames, bool at_end = false);
  // The normal ending: the closing chunk unless a finish was sent, the usage chunk when asked
  // for, then the end frame.
  void Close(std::string& frames);
  // The ending of a failed stream: an error frame unless a finish was sent, then the end frame.
  void Fail(std::string& frames, std::string_view message, std::string_view code);

  // See UpstreamChunkReader::RequireEnd.
  void RequireEnd() { reader_.RequireEnd(); }
  // See UpstreamChunkReader::DecodeWith.
  void DecodeWith(std::unique_ptr<ChunkDecoder> decoder) { reader_.DecodeWith(std::move(decoder)); }
  // A finish frame held for the usage chunk that follows it; ReleaseHeld sends it without, for an
  // upstream that stays quiet (the usage still reaches the stream's last chunk when asked for).
  bool holds_frame() const { return !held_finish_.empty(); }
  void ReleaseHeld(std::string& frames) { ReleaseFinish(frames, nullptr); }
  bool finished() const { return finished_; }
  bool has_tool_calls() const { return !state_.calls.reply().tool_calls.empty(); }
  std::size_t left_out_calls() const { return state_.calls.left_out_calls(); }
  // The last non-empty usage the upstream reported (zeros when none).
  const UsageInfo& usage() const { return usage_; }
  // The upstream's error message after kUpstreamError.
  const std::string& upstream_error() const { return upstream_error_; }

 private:
  // Passes the chunk's text through the stop sequences; false when nothing is left to send.
  bool CutContent(TranslatedChunk& chunk);
  // Ends a held finish frame with `usage` (null when the stream gave none) and moves it out.
  void ReleaseFinish(std::string& frames, const json::Value* usage);

  UpstreamChunkReader reader_;
  chatStreamState state_;
  bool tools_;
  bool include_usage_;
  std::string reply_id_;  // the upstream's id of the reply, for the usage chunk
  std::string model_;
  ReplySources sources_;
  bool finished_ = false;
  bool closed_ = false;
  UsageInfo usage_;
  std::string upstream_error_;
  StopSequenceCutter cutter_;
  // A finish frame that came without usage, all but its "usage" member: the chat completions
  // endpoint sends the usage in a chunk of its own right after the finish.
  std::string held_finish_;
  json::Value cut_content_;  // the text of the chunk being written, once cut
};

// The non-streamed completion: tool calls only when the request declared tools (`tools`), the
// clock of `sources` for the time, and for the id when the upstream gave none.
ChatCompletionResponse ChatCompletionFrom(const UpstreamReply& reply, std::string_view model,
                                          bool tools, const ReplySources& sources);

}  // namespace gw
