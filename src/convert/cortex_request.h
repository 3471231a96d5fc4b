// The upstream request for a client request, built once its images are downloaded: every rule of
// what the upstream takes (output limit, temperature, thinking, structured output, cache marks,
// tools, the conversation's role order) in one pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/json.h"
#include "core/result.h"
#include "models/catalog.h"
#include "wire/chat.h"
#include "wire/images.h"

namespace gw {

// What every client API asks of the upstream, once read from the client's own request shape.
struct ClientRequest {
  std::string model;
  std::vector<OpenAIMessage> messages;
  std::vector<OpenAITool> tools;  // function tools only
  std::optional<json::Value> tool_choice;
  std::int64_t max_tokens = 0;  // the client's output limit, 0 when it set none
  double temperature = 0;
  std::optional<double> top_p;
  std::optional<json::Value> response_schema;  // structured output
  std::string reasoning_effort;
  bool parallel_tool_calls = true;  // false: at most one tool call in the reply
  // False: the effort is not a request to think (the Messages API's output_config.effort alone),
  // so it goes only to models whose reasoning is an effort (OpenAI's), never as Claude's thinking.
  bool effort_thinks = true;
  std::optional<std::int64_t> thinking_budget{};  // an explicit budget (wins over the effort)
  bool stream = false;
  // A conversation already in the upstream's form (its images resolved), in place of `messages`;
  // its reasoning items are Claude's and are fitted to the model.
  std::optional<std::vector<CortexMessage>> conversation{};
  // The client set prompt-cache breakpoints of its own (on these tools, and in the conversation):
  // they are kept (as many as the upstream takes) and none are added.
  bool client_cache_marks = false;
  std::vector<std::string> cache_marked_tools{};
  // An OpenAI client's prompt_cache_options.mode: "explicit" caches at its breakpoints alone;
  // otherwise (implicit, OpenAI's default) the service's own marks come with them.
  std::string prompt_cache_mode{};
};

struct BuiltRequest {
  CortexRequest request;
  // How many of the reply's tool calls reach the client: none for tool_choice "none", one when
  // the client turned parallel calls off.
  std::size_t max_tool_calls = kAnyToolCalls;
  // What the rules changed or left out of the client's request, as whole log lines.
  std::vector<std::string> notes;
};

// What the upstream API a request goes to takes beyond the rules every upstream shares.
struct UpstreamTerms {
  std::int64_t max_output = kInferenceMaxOutput;  // the most output tokens a call may ask for
  CortexApi api = CortexApi::kInference;          // whose effort levels and thinking forms count
};

// The upstream request for `client` to the upstream model `model` (already mapped), its web images
// taken from `images` (downloaded beforehand), with the service's own prompt-cache marks when
// `prompt_cache` is on, within `terms`. What the conversion passed over is added to
// `diagnostics`. An error says why the client's tools cannot be converted.
Result<BuiltRequest> BuildCortexRequest(ClientRequest client, std::string model,
                                        const FetchedImages& images, bool prompt_cache,
                                        Diagnostics& diagnostics, UpstreamTerms terms = {});

// The last steps of every conversation: the upstream's role order, and a closing "Continue." when
// the assistant has the last turn. OpenAI conversations (`gather_results`) first get their tool
// results, which come as messages of their own, gathered right behind their uses; a Messages-API
// turn holds its results in place already, among the user's other blocks.
std::vector<CortexMessage> FinishConversation(std::vector<CortexMessage> messages,
                                              bool gather_results,
                                              Diagnostics* diagnostics = nullptr);

// The output limit sent upstream: the client's value up to `max_output`, 16384 when it set none.
std::int64_t ClampMaxTokens(std::int64_t requested, std::int64_t max_output = kInferenceMaxOutput);

}  // namespace gw
