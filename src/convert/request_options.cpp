#include "convert/request_options.h"

#include <algorithm>
#include <array>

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

namespace {

// Where a mark is: on a tool (message -1), or on a message's item counted from the list's end
// (marking a message may put its plain text first in the list, which moves the items after it).
struct MarkPosition {
  std::ptrdiff_t message;
  std::size_t from_end;
  bool operator==(const MarkPosition&) const = default;
};

// Every cache mark of a request, in prompt order (tools, then the messages), with its position.
template <class Request, class Visit>
void ForEachCacheMark(Request& request, Visit visit) {
  for (std::size_t i = 0; i < request.Tools.size(); ++i) {
    visit(MarkPosition{-1, request.Tools.size() - i}, request.Tools[i].CacheControl);
  }
  for (std::size_t m = 0; m < request.Messages.size(); ++m) {
    auto& list = request.Messages[m].ContentList;
    for (std::size_t i = 0; i < list.size(); ++i) {
      visit(MarkPosition{static_cast<std::ptrdiff_t>(m), list.size() - i}, list[i].CacheControl);
    }
  }
}

}  // namespace

bool HasCacheMarks(const CortexRequest& request) {
  bool marked = false;
  ForEachCacheMark(request, [&marked](MarkPosition, bool mark) { marked = marked || mark; });
  return marked;
}

void ClearCacheMarks(CortexRequest& request) {
  ForEachCacheMark(request, [](MarkPosition, bool& mark) { mark = false; });
}

void AddServiceCacheMarks(CortexRequest& request) {
  std::vector<MarkPosition> clients;
  ForEachCacheMark(request, [&](MarkPosition at, bool mark) {
    if (mark) clients.push_back(at);
  });
  MarkCacheBreakpoints(request);
  std::vector<bool*> added;
  ForEachCacheMark(request, [&](MarkPosition at, bool& mark) {
    if (mark && std::find(clients.begin(), clients.end(), at) == clients.end()) {
      added.push_back(&mark);
    }
  });
  const std::size_t room =
      clients.size() < kMaxCacheBreakpoints ? kMaxCacheBreakpoints - clients.size() : 0;
  for (std::size_t i = 0; i + room < added.size(); ++i) *added[i] = false;
}

int LimitCacheBreakpoints(CortexRequest& request) {
  std::vector<bool*> marks;
  ForEachCacheMark(request, [&marks](MarkPosition, bool& mark) {
    if (mark) marks.push_back(&mark);
  });
  const int excess = static_cast<int>(marks.size()) - kMaxCacheBreakpoints;
  for (int i = 0; i < excess; ++i) *marks[static_cast<std::size_t>(i)] = false;
  return std::max(excess, 0);
}

namespace {

// Effort levels, lightest first.
constexpr std::array<std::string_view, 7> kEffortLevels = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max"};

// Whether a list of levels ("low medium high ") holds a level.
bool Holds(std::string_view levels, std::string_view level) {
  for (std::size_t at = 0; at < levels.size();) {
    const std::size_t end = levels.find(' ', at);
    if (levels.substr(at, end - at) == level) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// The effort levels each upstream takes for OpenAI models: inference:complete's API reference
// names low, medium and high; the chat completions endpoint's page none to high.
std::string_view UpstreamEfforts(CortexApi api) {
  return api == CortexApi::kInference ? "low medium high " : "none minimal low medium high ";
}

std::string_view UpstreamName(CortexApi api) {
  switch (api) {
    case CortexApi::kInference:
      return "inference:complete";
    case CortexApi::kMessages:
      return "the Messages endpoint";
    case CortexApi::kChatCompletions:
      break;
  }
  return "the chat completions endpoint";
}

// Claude's effort levels for adaptive thinking: the nearest at or above the client's (an OpenAI
// client's "none" asks for no thinking at all, and gets none).
std::string ClaudeEffort(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return "low";
  if (effort == "medium") return "medium";
  if (effort == "high") return "high";
  if (effort == "xhigh" || effort == "max") return "max";
  return {};
}

// Whether Claude thinks adaptively there: the Messages endpoint has the form, and Anthropic
// recommends it over a budget for every model that takes it.
bool ThinksAdaptively(ReasoningKind kind, CortexApi api) {
  return api == CortexApi::kMessages &&
         (kind == ReasoningKind::kAdaptiveOnly || kind == ReasoningKind::kAdaptiveOrBudget);
}

// How a model reasons: the catalog's word, else by its family.
ReasoningKind KindOf(std::string_view upstream_model, const ModelFacts* facts) {
  if (facts != nullptr) return facts->reasoning;
  if (IsClaudeModel(upstream_model)) return ReasoningKind::kBudget;
  if (IsOpenAIModel(upstream_model)) return ReasoningKind::kEffort;
  return ReasoningKind::kNone;
}

std::string AdaptiveOnlyNote(std::string_view upstream_model, CortexApi api) {
  return "Thinking left out: " + std::string(upstream_model) +
         " takes only adaptive thinking, which " + std::string(UpstreamName(api)) +
         " has no form for; it answers without the client's thinking settings";
}

std::string OpenAIEffort(const ModelFacts* facts, std::string_view effort, CortexApi api) {
  const auto asked = std::find(kEffortLevels.begin(), kEffortLevels.end(), effort);
  if (asked == kEffortLevels.end()) return {};
  const std::string_view own = facts != nullptr && !facts->efforts.empty()
                                   ? facts->efforts
                                   : "none minimal low medium high xhigh max ";
  std::string_view heaviest;
  for (auto level = kEffortLevels.begin(); level != kEffortLevels.end(); ++level) {
    if (!Holds(own, *level) || !Holds(UpstreamEfforts(api), *level)) continue;
    if (level >= asked) return std::string(*level);
    heaviest = *level;
  }
  return std::string(heaviest);
}

}  // namespace

UpstreamReasoning ReasoningFor(std::string_view upstream_model, std::string_view effort,
                               std::int64_t max_tokens, CortexApi api) {
  UpstreamReasoning reasoning;
  const ModelFacts* facts = FindModel(upstream_model);
  const ReasoningKind kind = KindOf(upstream_model, facts);
  if (ThinksAdaptively(kind, api)) {
    reasoning.adaptive_effort = ClaudeEffort(effort);
    return reasoning;
  }
  switch (kind) {
    case ReasoningKind::kAdaptiveOnly:
      if (effort != "none") reasoning.note = AdaptiveOnlyNote(upstream_model, api);
      break;
    case ReasoningKind::kBudget:
    case ReasoningKind::kAdaptiveOrBudget: {
      std::int64_t budget = 0;
      if (effort == "minimal") budget = 1024;
      if (effort == "low") budget = 2048;
      if (effort == "medium") budget = 4096;
      if (effort == "high") budget = 8192;
      if (effort == "xhigh") budget = 16384;
      if (effort == "max") budget = 32768;
      if (budget == 0) break;
      // The upstream wants room for the answer beyond the thinking: halved until it fits.
      while (budget >= max_tokens && budget >= kMinimumThinkingBudget) budget /= 2;
      if (budget >= kMinimumThinkingBudget) reasoning.thinking_budget = budget;
      break;
    }
    case ReasoningKind::kEffort:
      reasoning.effort = OpenAIEffort(facts, effort, api);
      break;
    case ReasoningKind::kNone:
      break;
  }
  return reasoning;
}

UpstreamReasoning ReasoningForBudget(std::string_view upstream_model, std::int64_t budget,
                                     std::int64_t max_tokens, CortexApi api) {
  UpstreamReasoning reasoning;
  const ModelFacts* facts = FindModel(upstream_model);
  const ReasoningKind kind = KindOf(upstream_model, facts);
  if (kind == ReasoningKind::kAdaptiveOnly && api == CortexApi::kMessages) {
    // The model refuses a budget: adaptive thinking at the effort of the budget's size.
    reasoning.adaptive_effort = budget < 4096 ? "low" : budget < 16384 ? "medium" : "high";
    reasoning.note = "Thinking budget sent as adaptive thinking at effort " +
                     reasoning.adaptive_effort + ": " + std::string(upstream_model) +
                     " takes no budget";
    return reasoning;
  }
  switch (kind) {
    case ReasoningKind::kAdaptiveOnly:
      reasoning.note = AdaptiveOnlyNote(upstream_model, api);
      break;
    case ReasoningKind::kBudget:
    case ReasoningKind::kAdaptiveOrBudget:
      budget = std::min(budget, max_tokens - 1);
      if (budget >= kMinimumThinkingBudget) reasoning.thinking_budget = budget;
      break;
    case ReasoningKind::kEffort:
      reasoning.effort = OpenAIEffort(facts,
                                      budget < 4096    ? "low"
                                      : budget < 16384 ? "medium"
                                                       : "high",
                                      api);
      break;
    case ReasoningKind::kNone:
      break;
  }
  return reasoning;
}

}  // namespace gw
