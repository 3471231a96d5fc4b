#include "convert/cortex_request.h"

#include <algorithm>

#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/schema.h"
#include "convert/tools.h"

namespace gw {
namespace {

// Image detail levels are for OpenAI models; the upstream refuses them for the others.
void KeepImageDetailFor(std::string_view upstream_model, std::vector<CortexMessage>& messages) {
  if (IsOpenAIModel(upstream_model)) return;
  for (auto& message : messages) {
    for (auto& item : message.ContentList) {
      if (item.Details) item.Details->Detail.clear();
    }
  }
}

bool ForcesToolUse(const std::optional<CortexToolChoice>& choice) {
  return choice && (choice->Type == "required" || choice->Type == "tool");
}

// An OpenAI conversation in the upstream's form: tool names from the assistant calls, every
// message converted (its images from the downloads), the role order fitted.
std::vector<CortexMessage> ConvertConversation(const std::vector<OpenAIMessage>& messages,
                                               const FetchedImages& images, ReasoningForm reasoning,
                                               Diagnostics& diagnostics) {
  ToolNames toolNameByCallID;
  for (const auto& message : messages) {
    if (message.Role != "assistant") continue;
    for (const auto& call : message.ToolCalls) toolNameByCallID[call.ID] = call.Function.Name;
  }
  std::vector<CortexMessage> converted;
  converted.reserve(messages.size());
  for (const auto& message : messages) {
    converted.push_back(
        ConvertOpenAIMessageToCortex(message, toolNameByCallID, images, diagnostics, reasoning));
  }
  return FinishConversation(std::move(converted), true, &diagnostics);
}

}  // namespace

Result<BuiltRequest> BuildCortexRequest(ClientRequest client, std::string model,
                                        const FetchedImages& images, bool prompt_cache,
                                        Diagnostics& diagnostics, UpstreamTerms terms) {
  BuiltRequest built;
  CortexRequest& cortex = built.request;
  cortex.Model = std::move(model);
  if (!client.tools.empty()) {
    auto converted_tools = ProcessToolsRequest(client.tools, client.tool_choice);
    if (!converted_tools) return Failure{converted_tools.error()};
    cortex.Tools = std::move(converted_tools->tools);
    cortex.ToolChoice = std::move(converted_tools->choice);
    built.max_tool_calls = !converted_tools->calls_allowed ? 0
                           : client.parallel_tool_calls    ? kAnyToolCalls
                                                           : 1;
  }
  const ReasoningForm reasoning = IsClaudeModel(cortex.Model)   ? ReasoningForm::kAnthropic
                                  : IsOpenAIModel(cortex.Model) ? ReasoningForm::kOpenAI
                                                                : ReasoningForm::kNone;
  if (client.conversation) {
    FitReasoningItems(*client.conversation, reasoning);
    cortex.Messages = FinishConversation(std::move(*client.conversation), false);
  } else {
    cortex.Messages = ConvertConversation(client.messages, images, reasoning, diagnostics);
  }
  KeepImageDetailFor(cortex.Model, cortex.Messages);
  cortex.MaxTokens = ClampMaxTokens(client.max_tokens, terms.max_output);
  // OpenAI clients send temperatures up to 2; the upstream takes 0 to 1.
  cortex.Temperature = std::clamp(client.temperature, 0.0, 1.0);
  if (client.top_p) cortex.TopP = std::clamp(*client.top_p, 0.0, 1.0);
  if (const ModelFacts* facts = FindModel(cortex.Model);
      facts != nullptr && facts->default_sampling_only) {
    // The model refuses any sampling but its own: the answer comes with the model's defaults.
    const bool own_temperature = cortex.Temperature != 0 && cortex.Temperature != 1;
    if (own_temperature || cortex.TopP) {
      built.notes.push_back("Sampling settings left out: " + cortex.Model +
                            " takes only its default temperature and top_p");
    }
    cortex.Temperature = 0;  // never sent: the model's default
    cortex.TopP.reset();
  }
  if (client.response_schema) {
    if (IsOpenAIModel(cortex.Model) && IsFreeFormObject(*client.response_schema)) {
      // OpenAI models need every object's properties listed; the client's prompt asks for JSON.
      built.notes.push_back("A free-form JSON object cannot be required of " + cortex.Model +
                            ": sent without response_format");
    } else {
      cortex.ResponseSchema =
          CleanResponseSchema(std::move(*client.response_schema), IsOpenAIModel(cortex.Model));
    }
  }
  if (!client.effort_thinks && IsClaudeModel(cortex.Model)) client.reasoning_effort.clear();
  if (client.thinking_budget || !client.reasoning_effort.empty()) {
    auto reasoning =
        client.thinking_budget
            ? ReasoningForBudget(cortex.Model, *client.thinking_budget, cortex.MaxTokens, terms.api)
            : ReasoningFor(cortex.Model, client.reasoning_effort, cortex.MaxTokens, terms.api);
    cortex.ReasoningEffort = std::move(reasoning.effort);
    if (!reasoning.note.empty()) built.notes.push_back(std::move(reasoning.note));
    const bool thinks = reasoning.thinking_budget || !reasoning.adaptive_effort.empty();
    if (thinks && ForcesToolUse(cortex.ToolChoice)) {
      built.notes.emplace_back("Thinking left out: Claude does not think when a tool is forced");
    } else if (thinks) {
      // Claude thinks only at temperature 1 and with its own top_p.
      cortex.ThinkingBudget = reasoning.thinking_budget;
      cortex.AdaptiveEffort = std::move(reasoning.adaptive_effort);
      cortex.Temperature = 1;
      cortex.TopP.reset();
    }
  }

  // An OpenAI client's prompt_cache_breakpoint marks came through the conversion.
  const bool breakpoints = !client.conversation && HasCacheMarks(cortex);
  if (breakpoints && !IsClaudeModel(cortex.Model)) {
    // OpenAI models cache long prefixes by themselves; neither upstream documents a form for
    // their breakpoints.
    ClearCacheMarks(cortex);
    built.notes.push_back("Prompt cache breakpoints left out: the upstream documents none for " +
                          cortex.Model + ", which caches long prefixes by itself");
  } else if (breakpoints) {
    if (prompt_cache && client.prompt_cache_mode != "explicit") AddServiceCacheMarks(cortex);
    if (const int removed = LimitCacheBreakpoints(cortex); removed > 0) {
      built.notes.push_back("Left out the first " + std::to_string(removed) +
                            " of the cache breakpoints: the upstream takes " +
                            std::to_string(kMaxCacheBreakpoints));
    }
  } else if (client.client_cache_marks) {
    for (auto& tool : cortex.Tools) {
      const auto& marked = client.cache_marked_tools;
      if (std::find(marked.begin(), marked.end(), tool.ToolSpec.Name) != marked.end()) {
        tool.CacheControl = true;
      }
    }
    if (const int removed = LimitCacheBreakpoints(cortex); removed > 0) {
      built.notes.push_back("Left out the first " + std::to_string(removed) +
                            " of the client's cache breakpoints: the upstream takes " +
                            std::to_string(kMaxCacheBreakpoints));
    }
  } else if (prompt_cache) {
    MarkCacheBreakpoints(cortex);
  }
  return built;
}

std::vector<CortexMessage> FinishConversation(std::vector<CortexMessage> messages,
                                              bool gather_results, Diagnostics* diagnostics) {
  if (gather_results) messages = MergeAdjacentMessages(std::move(messages), diagnostics);
  std::vector<CortexMessage> normalised = FitRoleSequence(std::move(messages));
  // The upstream answers only the user's turn.
  if (!normalised.empty() && normalised.back().Role == "assistant") {
    normalised.push_back(CortexMessage{"user", "Continue.", {}});
  }
  return normalised;
}

std::int64_t ClampMaxTokens(std::int64_t requested, std::int64_t max_output) {
  if (requested < 1) return std::min(kInferenceMaxOutput, max_output);
  return std::min(requested, max_output);
}

}  // namespace gw
