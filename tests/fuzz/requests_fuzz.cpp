// The chat, responses and Messages-API request readers, and the pure conversion that follows them,
// on any body: a clear error or a converted request, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backends/chat_completions/request_writer.h"
#include "convert/anthropic_input.h"
#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/responses_input.h"
#include "convert/schema.h"
#include "convert/tools.h"
#include "core/json_read.h"
#include "wire/anthropic.h"
#include "wire/chat.h"
#include "wire/embeddings.h"
#include "wire/responses.h"

namespace {

// The request as either upstream takes it; the chat completions body must always be JSON.
void WriteForEitherUpstream(const gw::CortexRequest& cortex, std::size_t size) {
  (void)gw::ToJson(cortex);
  const auto body = gw::WriteChatCompletionsBody(cortex, size % 4 == 0 ? 0 : gw::kAnyToolCalls);
  if (!gw::json::Parse(body.json)) std::abort();
}

void Convert(const std::vector<gw::OpenAIMessage>& messages,
             const std::vector<gw::OpenAITool>& tools, const std::optional<gw::json::Value>& choice,
             std::size_t size) {
  gw::ToolNames names;
  for (const auto& message : messages) {
    for (const auto& call : message.ToolCalls) names[call.ID] = call.Function.Name;
  }
  gw::FetchedImages none;
  gw::Diagnostics notes;
  std::vector<gw::CortexMessage> converted;
  for (const auto& message : messages) {
    converted.push_back(gw::ConvertOpenAIMessageToCortex(message, names, none, notes,
                                                         gw::ReasoningForm::kAnthropic));
  }
  gw::CortexRequest cortex;
  cortex.Model = "claude-sonnet-4-5";
  cortex.Messages = gw::FitRoleSequence(gw::MergeAdjacentMessages(std::move(converted)));
  if (!tools.empty()) {
    if (auto processed = gw::ProcessToolsRequest(tools, choice)) {
      cortex.Tools = std::move(processed->tools);
      cortex.ToolChoice = std::move(processed->choice);
    }
  }
  gw::MarkCacheBreakpoints(cortex);
  WriteForEitherUpstream(cortex, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto chat = gw::ReadChatCompletionRequest(body)) {
    Convert(chat->Messages, chat->Tools, chat->ToolChoice, size);
    if (auto schema = gw::StructuredOutputSchema(chat->ResponseFormat, gw::FormatForm::kChat)) {
      (void)gw::IsFreeFormObject(*schema);
      (void)gw::json::Write(gw::CleanResponseSchema(std::move(*schema), size % 2 == 0));
    }
  }
  if (auto responses = gw::ReadResponseRequest(body)) {
    Convert(gw::BuildResponsesConversation(*responses),
            gw::UpstreamResponseTools(*responses).upstream, responses->ToolChoice, size);
  }
  if (auto messages = gw::ReadAnthropicRequest(body)) {
    (void)gw::EstimateInputTokens(*messages);
    (void)gw::ChatToolChoice(messages->tool_choice);
    (void)gw::HasClientCacheMarks(*messages);
    gw::FetchedImages none;
    gw::Diagnostics notes;
    (void)gw::CollectAnthropicImageURLs(*messages);
    if (auto converted = gw::ConvertAnthropicConversation(*messages, none, notes)) {
      gw::CortexRequest cortex;
      cortex.Model = "claude-sonnet-4-5";
      gw::FitReasoningItems(*converted, size % 3 == 0   ? gw::ReasoningForm::kOpenAI
                                        : size % 3 == 1 ? gw::ReasoningForm::kNone
                                                        : gw::ReasoningForm::kAnthropic);
      cortex.Messages = gw::FitRoleSequence(std::move(*converted));
      if (auto processed = gw::ProcessToolsRequest(gw::ConvertAnthropicTools(*messages).tools,
                                                   gw::ChatToolChoice(messages->tool_choice))) {
        cortex.Tools = std::move(processed->tools);
      }
      (void)gw::LimitCacheBreakpoints(cortex);
      WriteForEitherUpstream(cortex, size);
    }
  }
  if (auto embeddings = gw::ReadEmbeddingRequest(body)) {
    (void)gw::EmbedRequestJson(embeddings->Model, embeddings->Input);
  }
  if (auto reply = gw::ReadEmbedReply(body, 2)) {
    (void)gw::EmbeddingListJson(reply->vectors, "m", reply->total_tokens, size % 2 == 0);
  }
  return 0;
}
