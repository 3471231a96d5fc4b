// Responses-API replies: the event stream (a fixed prologue, one delta per text piece, one item per
// tool call, a fixed epilogue) and the single response object of a non-streamed request. Pure and
// sans-I/O like the chat translators.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "core/result.h"
#include "core/sources.h"
#include "reply/upstream_reader.h"
#include "reply/upstream_reply.h"
#include "wire/chat.h"
#include "wire/responses.h"

namespace gw {

// The ids of one reply's items, drawn from the reply sources in the order they are needed.
struct ResponseIds {
  std::string response;
  std::string reasoning;
  std::string message;
  std::vector<std::string> calls;  // one per tool call of the reply, in order

  // The response, reasoning item and message item ids, in this order.
  static ResponseIds Start(const ReplySources& sources);
  void AddCall(const ReplySources& sources);
};

// The base response: fixed values, status as given, created now.
Response createBaseResponse(const std::string& id, const std::string& model,
                            const std::string& status, const ReplySources& sources);
// The completed response: both items, the function calls after them, usage (zeros when none).
Response CompletedResponse(const UpstreamReply& reply, const ResponseIds& ids,
                           const std::string& model, const ReplySources& sources);
// The completed response of a non-streamed call.
Response ResponseFrom(const UpstreamReply& reply, const std::string& model,
                      const ReplySources& sources);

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

  bool saw_content() const {
    return !builder_.reply().text.empty() || !builder_.reply().tool_calls.empty();
  }
  const std::string& upstream_error() const { return upstream_error_; }
  // The usage the upstream reported (zeros when none).
  UsageInfo usage() const { return builder_.reply().usage.value_or(UsageInfo{}); }
  // What was passed over since the last call (undecodable chunks).
  Diagnostics TakeDiagnostics() { return std::exchange(diagnostics_, {}); }

 private:
  UpstreamChunkReader reader_;
  UpstreamReplyBuilder builder_;
  ReplySources sources_;
  ResponseIds ids_;
  std::int64_t sequence_ = 0;
  std::string model_;
  std::string upstream_error_;
  std::string delta_middle_;  // the fixed members between a text delta and its padding
  Diagnostics diagnostics_;
};

}  // namespace gw
