// Request keys the upstream has its own form for: structured output, reasoning effort. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "models/catalog.h"
#include "wire/chat.h"

namespace gw {

// Where a client states the format of the answer: chat's "response_format"
// ({"type":"json_schema","json_schema":{"name","schema","strict"}}) or the responses API's
// "text.format" ({"type":"json_schema","name","schema","strict"}).
enum class FormatForm { kChat, kResponses };

// The JSON schema the upstream's response_format gets: the client's schema as written, an object
// schema for "json_object" (or a "json_schema" without a schema); nothing for "text", an absent
// format or one of another kind.
std::optional<json::Value> StructuredOutputSchema(const std::optional<json::Value>& format,
                                                  FormatForm form);

// The reasoning an upstream gets for a model and a client's effort ("none", "minimal", "low",
// "medium", "high", "xhigh", "max"), by the model's kind (the catalog's; a Claude model it does not
// hold takes a budget, an OpenAI model any effort): a thinking budget for Claude models that take
// one, an effort for OpenAI models, nothing otherwise.
struct UpstreamReasoning {
  std::optional<std::int64_t> thinking_budget;  // Claude: anthropic.thinking.budget_tokens
  std::string effort;                           // OpenAI: openai.reasoning.effort
  // Claude on the Messages endpoint: adaptive thinking at this output_config.effort.
  std::string adaptive_effort;
  // Why the client's reasoning was left out, as a whole log line; empty when it was not.
  std::string note;
};

// The thinking budget of each effort; the budget stays below `max_tokens` (halved to fit), and a
// budget under the upstream's minimum (1024) means no thinking. On the Messages endpoint, Claude
// models that take adaptive thinking get it, at Claude's nearest effort at or above the client's;
// elsewhere a model that takes only adaptive thinking gets none (no form for it). An OpenAI model
// gets the nearest effort at or above the client's that both it and the upstream take (the heaviest
// they take, above it).
UpstreamReasoning ReasoningFor(std::string_view upstream_model, std::string_view effort,
                               std::int64_t max_tokens, CortexApi api = CortexApi::kInference);

// The same for a client's explicit thinking budget (the Messages API's): for Claude the budget
// itself, kept below `max_tokens` (on the Messages endpoint, a model that takes no budget thinks
// adaptively at the effort of the budget's size); for OpenAI models the effort of its size (under
// 4,096 tokens low, under 16,384 medium, else high).
UpstreamReasoning ReasoningForBudget(std::string_view upstream_model, std::int64_t budget,
                                     std::int64_t max_tokens,
                                     CortexApi api = CortexApi::kInference);

// Prompt-cache breakpoints for a Claude request whose prompt is likely to come again (it declares
// tools or already holds an assistant turn): the last tool definition, the system message and the
// last two user turns (tool results included), four at most. Other requests stay as they are.
void MarkCacheBreakpoints(CortexRequest& request);

// The service's marks (MarkCacheBreakpoints) beside the client's own: the client's all stay, and
// the service's fill what room the upstream's four leave, the latest first.
void AddServiceCacheMarks(CortexRequest& request);

// Whether any tool or content item of the request is marked for the prompt cache; and every mark
// taken off.
bool HasCacheMarks(const CortexRequest& request);
void ClearCacheMarks(CortexRequest& request);

// The most prompt-cache breakpoints the upstream takes in one request.
inline constexpr int kMaxCacheBreakpoints = 4;
// Keeps the last `kMaxCacheBreakpoints` of the client's own breakpoints in prompt order (tools,
// then the messages): a later breakpoint caches a longer prefix. Returns how many were removed.
int LimitCacheBreakpoints(CortexRequest& request);

}  // namespace gw
