// Responses-API replies: the event stream (a fixed prologue, one delta per text piece, one item per
// tool call, a fixed epilogue) and the single response object of a non-streamed request. Pure and
// sans-I/O like the chat translators.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "core/result.h"
#include "core/sources.h"
#include "reply/step_stream.h"
#include "reply/upstream_reply.h"
#include "wire/chat.h"
#include "wire/responses.h"

namespace gw {

// Item ids: one number each from the reply sources, with the item's prefix.
std::string NewItemId(std::string_view prefix, const ReplySources& sources);

// The response object around `output`: the request's values repeated (`echo`, may be null for
// the defaults), created now.
Response BaseResponse(const std::string& id, const std::string& model, const std::string& status,
                      const ResponseEcho* echo, const ReplySources& sources);
// The response of a non-streamed call: a reasoning item, the message (when there is text), then
// the function calls.
// Calls to a namespaced function (by its flat name in `namespaced`) are given back as that
// namespace's function.
Response ResponseFrom(const UpstreamReply& reply, const std::string& model,
                      const ResponseEcho* echo, std::span<const NamespacedFunction> namespaced,
                      const ReplySources& sources);

// The event stream: the response's opening events and its reasoning item, then each output item
// as the upstream's reply builds it (a message item while text arrives, a function call item with
// its argument events per call; an item ends when the next begins), then "response.completed".
class ResponsesStreamTranslator : public StepStreamTranslator {
 public:
  // `echo` (may be null) and `namespaced` outlive the translator.
  // Calls past the first `max_calls` are left out (see kAnyToolCalls).
  ResponsesStreamTranslator(std::string model, const ResponseEcho* echo,
                            std::span<const NamespacedFunction> namespaced,
                            const ReplySources& sources, std::size_t max_calls = kAnyToolCalls);

  // The opening events and the reasoning item, which stays open while reasoning arrives.
  void Prologue(std::string& frames);
  StreamOutcome Feed(std::string_view bytes, std::string& frames, bool at_end = false);
  // Ends the open item, then "response.completed", or "response.incomplete" when the upstream cut
  // the answer (its output limit, a content filter).
  void Close(std::string& frames);
  // One "response.failed" event in place of the closing events.
  void Fail(std::string& frames, std::string_view message, std::string_view code = "server_error");

 private:
  void Apply(const ReplyStep& step, std::string& frames);
  void OpenReasoning(std::string& frames);
  void OpenMessage(std::string& frames);
  void OpenCall(std::size_t call, std::string& frames);
  void CloseOpenItem(std::string& frames, const char* status = "completed");
  // Closes the open item, then sends each call that waited for it, whole.
  void CloseBeforeNewItem(std::string& frames);
  void SendWaitingCalls(std::string& frames);
  // A piece of the open call item's arguments.
  void AppendArguments(std::string_view arguments, std::string& frames);
  Response WithOutput(const char* status) const;

  ReplySources sources_;
  const ResponseEcho* echo_;
  std::span<const NamespacedFunction> namespaced_;
  std::string model_;
  std::string response_id_;
  std::int64_t sequence_ = 0;
  std::vector<ResponseOutput> items_;  // every item begun, by output index
  enum class OpenItem { kNone, kReasoning, kMessage, kCall } open_ = OpenItem::kNone;
  std::size_t open_index_ = 0;              // the open item's output index
  std::size_t open_call_ = 0;               // the reply's call of an open call item
  std::string message_text_;                // the open message's text so far
  std::string reasoning_text_;              // the open reasoning item's summary so far
  std::size_t last_reasoning_ = 0;          // the output index of the latest reasoning item
  std::vector<std::size_t> call_items_;     // the output index of each of the reply's calls
  std::vector<std::size_t> waiting_calls_;  // calls begun while another's item was open
  std::string delta_middle_;                // the fixed members of the open message's text deltas
};

}  // namespace gw
