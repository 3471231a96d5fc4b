#include "convert/request_options.h"

#include <algorithm>

namespace gw {
namespace {

std::string_view TextMember(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return {value->get_string().data(), value->get_string().size()};
}

json::Value AnyObjectSchema() { return json::Object{{"type", "object"}}; }

constexpr std::int64_t kMinimumThinkingBudget = 1024;

// Marks the message's last content item, its plain text made an item first.
void MarkLastItem(CortexMessage& message) {
  if (!message.Content.empty()) {
    message.ContentList.insert(message.ContentList.begin(),
                               {"text", std::move(message.Content), {}, {}, {}, {}, {}, false});
    message.Content.clear();
  }
  if (!message.ContentList.empty()) message.ContentList.back().CacheControl = true;
}

}  // namespace

std::optional<json::Value> StructuredOutputSchema(const std::optional<json::Value>& format,
                                                  FormatForm form) {
  if (!format || !format->is_object()) return std::nullopt;
  const auto& object = format->get_object();
  const std::string_view type = TextMember(object, "type");
  if (type == "json_object") return AnyObjectSchema();
  if (type != "json_schema") return std::nullopt;
  const json::Object* holder = &object;
  if (form == FormatForm::kChat) {
    const auto* inner = object.if_contains("json_schema");
    if (inner == nullptr || !inner->is_object()) return AnyObjectSchema();
    holder = &inner->get_object();
  }
  const auto* schema = holder->if_contains("schema");
  if (schema == nullptr || !schema->is_object()) return AnyObjectSchema();
  return *schema;
}

bool IsClaudeModel(std::string_view upstream_model) { return upstream_model.starts_with("claude"); }

bool IsOpenAIModel(std::string_view upstream_model) {
  return upstream_model.starts_with("openai-");
}

void MarkCacheBreakpoints(CortexRequest& request) {
  if (!IsClaudeModel(request.Model)) return;
  const bool answered_before = std::any_of(request.Messages.begin(), request.Messages.end(),
                                           [](const auto& m) { return m.Role == "assistant"; });
  if (request.Tools.empty() && !answered_before) return;
  if (!request.Tools.empty()) request.Tools.back().CacheControl = true;
  if (!request.Messages.empty() && request.Messages.front().Role == "system") {
    MarkLastItem(request.Messages.front());
  }
  int user_turns = 0;
  for (auto turn = request.Messages.rbegin(); turn != request.Messages.rend() && user_turns < 2;
       ++turn) {
    if (turn->Role != "user") continue;
    MarkLastItem(*turn);
    ++user_turns;
  }
}

int LimitCacheBreakpoints(CortexRequest& request) {
  std::vector<bool*> marks;
  for (auto& tool : request.Tools) {
    if (tool.CacheControl) marks.push_back(&tool.CacheControl);
  }
  for (auto& message : request.Messages) {
    for (auto& item : message.ContentList) {
      if (item.CacheControl) marks.push_back(&item.CacheControl);
    }
  }
  const int excess = static_cast<int>(marks.size()) - kMaxCacheBreakpoints;
  for (int i = 0; i < excess; ++i) *marks[static_cast<std::size_t>(i)] = false;
  return std::max(excess, 0);
}

UpstreamReasoning ReasoningFor(std::string_view upstream_model, std::string_view effort,
                               std::int64_t max_tokens) {
  UpstreamReasoning reasoning;
  if (IsClaudeModel(upstream_model)) {
    std::int64_t budget = 0;
    if (effort == "minimal") budget = 1024;
    if (effort == "low") budget = 2048;
    if (effort == "medium") budget = 4096;
    if (effort == "high") budget = 8192;
    if (budget == 0) return reasoning;
    // The upstream wants room for the answer beyond the thinking: halved until it fits.
    while (budget >= max_tokens && budget >= kMinimumThinkingBudget) budget /= 2;
    if (budget >= kMinimumThinkingBudget) reasoning.thinking_budget = budget;
  } else if (IsOpenAIModel(upstream_model)) {
    if (effort == "minimal" || effort == "low") reasoning.effort = "low";
    if (effort == "medium" || effort == "high") reasoning.effort = std::string(effort);
  }
  return reasoning;
}

UpstreamReasoning ReasoningForBudget(std::string_view upstream_model, std::int64_t budget,
                                     std::int64_t max_tokens) {
  UpstreamReasoning reasoning;
  if (IsClaudeModel(upstream_model)) {
    budget = std::min(budget, max_tokens - 1);
    if (budget >= kMinimumThinkingBudget) reasoning.thinking_budget = budget;
  } else if (IsOpenAIModel(upstream_model)) {
    reasoning.effort = budget < 4096 ? "low" : budget < 16384 ? "medium" : "high";
  }
  return reasoning;
}

}  // namespace gw
