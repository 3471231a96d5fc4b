/*
 * Chooses path, body writer and reply reader by upstream API. Each switch has to agree with the
 * others: a body written for one API only makes sense on that API's path and with its decoder.
 */
#include "backends/backend.h"

#include "backends/chat_completions/request_writer.h"
#include "backends/messages/reply_reader.h"
#include "backends/messages/request_writer.h"

namespace gw {

std::string CompletionsPath(CortexApi api, std::string_view base_path) {
  switch (api) {
    case CortexApi::kInference:
      return "/api/v2/cortex/inference:complete";
    case CortexApi::kMessages:
      return std::string(base_path) + "/messages";
    case CortexApi::kChatCompletions:
      break;
  }
  // Stands after the switch so that every path through the function returns a value.
  return std::string(base_path) + "/chat/completions";
}

UpstreamBody WriteUpstreamBody(CortexApi api, const CortexRequest& request,
                               std::size_t max_tool_calls, std::string_view base_path) {
  UpstreamBody body;
  body.path = CompletionsPath(api, base_path);
  switch (api) {
    case CortexApi::kInference:
      body.json = ToJson(request);
      // Returns early, leaving both stream flags false and the notes empty; the two other APIs go
      // on to set the flags below.
      return body;
    case CortexApi::kChatCompletions: {
      ChatCompletionsBody written = WriteChatCompletionsBody(request, max_tool_calls);
      body.json = std::move(written.json);
      body.notes = std::move(written.notes);
      break;
    }
    case CortexApi::kMessages: {
      MessagesBody written = WriteMessagesBody(request, max_tool_calls);
      body.json = std::move(written.json);
      body.notes = std::move(written.notes);
      break;
    }
  }
  body.upstream_stream = true;
  body.end_marked = true;
  return body;
}

std::unique_ptr<ChunkDecoder> ReplyDecoder(CortexApi api) {
  if (api == CortexApi::kMessages) return std::make_unique<MessagesEventDecoder>();
  return nullptr;
}

}  // namespace gw
