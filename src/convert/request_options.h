// Request keys the upstream has its own form for: structured output, reasoning effort. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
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

// The reasoning the upstream gets for a model and a client's effort ("minimal", "low", "medium",
// "high"): a thinking budget for Claude models, an effort for OpenAI models, nothing otherwise.
struct UpstreamReasoning {
  std::optional<std::int64_t> thinking_budget;  // Claude: anthropic.thinking.budget_tokens
  std::string effort;                           // OpenAI: openai.reasoning.effort
};

// The thinking budget of each effort; the budget stays below `max_tokens` (halved to fit), and a
// budget under the upstream's minimum (1024) means no thinking.
UpstreamReasoning ReasoningFor(std::string_view upstream_model, std::string_view effort,
                               std::int64_t max_tokens);

// The same for a client's explicit thinking budget (the Messages API's): for Claude the budget
// itself, kept below `max_tokens`; for OpenAI models the effort of its size (under 4,096 tokens
// low, under 16,384 medium, else high).
UpstreamReasoning ReasoningForBudget(std::string_view upstream_model, std::int64_t budget,
                                     std::int64_t max_tokens);

// The model families whose reasoning the upstream takes: names beginning "claude", "openai-".
bool IsClaudeModel(std::string_view upstream_model);
bool IsOpenAIModel(std::string_view upstream_model);

// Prompt-cache breakpoints for a Claude request whose prompt is likely to come again (it declares
// tools or already holds an assistant turn): the last tool definition, the system message and the
// last two user turns (tool results included), four at most. Other requests stay as they are.
void MarkCacheBreakpoints(CortexRequest& request);

// The most prompt-cache breakpoints the upstream takes in one request.
inline constexpr int kMaxCacheBreakpoints = 4;
// Keeps the last `kMaxCacheBreakpoints` of the client's own breakpoints in prompt order (tools,
// then the messages): a later breakpoint caches a longer prefix. Returns how many were removed.
int LimitCacheBreakpoints(CortexRequest& request);

}  // namespace gw
