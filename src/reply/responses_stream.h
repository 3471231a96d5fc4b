// Responses-API replies: the event stream (a fixed prologue, one delta per text piece, one item per
// tool call, a fixed epilogue) and the single response object of a non-streamed request. Pure and
// sans-I/O like the chat translators.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/diagnostics.h"
#include "core/result.h"
#include "core/sources.h"
#include "reply/upstream_reader.h"
#include "wire/chat.h"
#include "wire/responses.h"

namespace gw {

// What one reply has gathered: text, tool calls, usage.
struct responseStreamState {
  ReplySources sources;
  std::int64_t sequence = 0;
  std::string response_id;
  std::string message_id;
  std::string reasoning_id;
  std::string text;
  std::int64_t next_output_index = 2;
  std::map<std::string, ToolState> tool_calls;
  std::string current_tool_use_id;
  bool tool_use_seen = false;
  std::optional<UsageInfo> usage;

  // Fresh ids: response, reasoning item, message item, in this order.
  static responseStreamState Start(const ReplySources& sources);
  // An id that no other reply of this process has.
  std::string NewId(std::string_view prefix) const;
  // Applies one upstream chunk; returns the text piece it carried (empty when none).
  std::string Apply(const UpstreamChunk& chunk);
};

// The base response: fixed values, status as given, created now.
Response createBaseResponse(const std::string& id, const std::string& model,
                            const std::string& status, const ReplySources& sources);
// The completed response: both items, the function calls after them, usage (zeros when none).
Response CompletedResponse(const responseStreamState& state, const std::string& model);

class ResponsesStreamTranslator {
 public:
  ResponsesStreamTranslator(std::string model, const ReplySources& sources);

  // The six opening events.
  void Prologue(std::string& frames);
  StreamOutcome Feed(std::string_view bytes, std::string& frames, bool at_end = false);
  // Function call items, then the closing events ending with "response.completed".
  void Close(std::string& frames);
  // One "response.failed" event in place of the closing events.
  void Fail(std::string& frames, std::string_view message, std::string_view code = "server_error");

  bool saw_content() const { return !state_.text.empty() || state_.tool_use_seen; }
  const std::string& upstream_error() const { return upstream_error_; }
  // The usage the upstream reported (zeros when none).
  UsageInfo usage() const { return state_.usage.value_or(UsageInfo{}); }
  const responseStreamState& state() const { return state_; }
  // What was passed over since the last call (undecodable chunks).
  Diagnostics TakeDiagnostics() { return std::exchange(diagnostics_, {}); }

 private:
  UpstreamChunkReader reader_;
  responseStreamState state_;
  std::string model_;
  std::string upstream_error_;
  std::string delta_middle_;  // the fixed members between a text delta and its padding
  Diagnostics diagnostics_;
};

// The non-streamed reply from either upstream form (one JSON document, or an event stream).
class ResponsesAggregator {
 public:
  ResponsesAggregator(std::string model, const ReplySources& sources)
      : model_(std::move(model)), sources_(sources) {}
  bool Feed(std::string_view bytes);
  Result<Response> Finish();
  const std::string& upstream_error() const { return upstream_error_; }

 private:
  std::string model_;
  ReplySources sources_;
  std::string body_;
  std::string upstream_error_;
};

}  // namespace gw
