// Messages-API replies: the event stream (message_start, one content block per thinking, text or
// tool use run, message_delta with the stop reason and usage, message_stop) and the message object
// of a non-streamed request. Pure and sans-I/O like the other translators.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "core/sources.h"
#include "reply/step_stream.h"
#include "reply/upstream_reply.h"
#include "wire/anthropic.h"
#include "wire/chat.h"

namespace gw {

// The API's stop reason for how the answer ended: end_turn, tool_use, max_tokens, refusal, or
// stop_sequence when the text ended at one of the client's.
std::string_view AnthropicStopReason(const UpstreamReply& reply, std::string_view stop_sequence);

// A tool call's collected arguments as the input object of a tool_use block: the object as
// written, "{}" for none; arguments that are no JSON object cannot be an input and give "{}" with
// a diagnostic.
std::string ToolInputJson(std::string_view arguments, Diagnostics& diagnostics);

// The message of a non-streamed call: thinking (with its signature; its text left out when the
// client asked for thinking.display "omitted", as the API answers), the text, then the tool uses.
AnthropicMessage AnthropicMessageFrom(const UpstreamReply& reply, const std::string& model,
                                      const ReplySources& sources, Diagnostics& diagnostics,
                                      bool thinking_omitted = false);

struct MessagesStreamOptions {
  std::size_t max_calls = kAnyToolCalls;      // calls past these are left out
  std::vector<std::string> stop_sequences{};  // the answer ends at the first
  // message_start's input tokens: the upstream reports the real count only at the end, and some
  // clients (LangChain) read a stream's input tokens from message_start alone.
  std::int64_t estimated_input_tokens = 0;
  bool thinking_omitted = false;  // thinking blocks carry their signature alone
};

class MessagesStreamTranslator : public StepStreamTranslator {
 public:
  MessagesStreamTranslator(std::string model, const ReplySources& sources,
                           MessagesStreamOptions options = {});

  // message_start, then a ping (as the API opens every stream).
  void Prologue(std::string& frames);
  StreamOutcome Feed(std::string_view bytes, std::string& frames, bool at_end = false);
  // Stops the open block, then message_delta with the stop reason and usage, and message_stop.
  void Close(std::string& frames);
  // One error event in place of the closing events: a cut stream never looks finished.
  void Fail(std::string& frames, std::string_view message, std::string_view code);
  // The keep-alive the API sends while the model is silent.
  static void Ping(std::string& frames);

 private:
  enum class Block { kNone, kThinking, kText, kToolUse };
  void Apply(const ReplyStep& step, std::string& frames);
  void Open(Block block, std::string& frames, std::size_t call = 0);
  void StopOpenBlock(std::string& frames);
  // Each call that waited for an open block, whole, in the order they began.
  void SendWaitingCalls(std::string& frames);

  ReplySources sources_;
  std::string model_;
  std::string message_id_;
  std::int64_t estimated_input_tokens_;
  bool thinking_omitted_;
  Block open_ = Block::kNone;
  std::int64_t index_ = -1;                 // the open (or last) block's index
  std::size_t open_call_ = 0;               // the call of an open tool_use block
  std::vector<std::size_t> waiting_calls_;  // calls begun while another's block was open
  std::string signature_;                   // of the open thinking block, sent when it stops
  std::string delta_prefix_;                // the fixed start of the open block's delta events
};

}  // namespace gw
