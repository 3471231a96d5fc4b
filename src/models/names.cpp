#include "models/names.h"

#include <algorithm>
#include <utility>

namespace gw {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without a trailing "-YYYYMMDD" or "-YYYY-MM-DD"; the name itself when it has none.
std::string_view Undated(std::string_view name) {
  if (name.size() > 9 && name[name.size() - 9] == '-' && AllDigits(name.substr(name.size() - 8))) {
    return name.substr(0, name.size() - 9);
  }
  if (name.size() > 11) {
    const std::string_view date = name.substr(name.size() - 11);
    if (date[0] == '-' && AllDigits(date.substr(1, 4)) && date[5] == '-' &&
        AllDigits(date.substr(6, 2)) && date[8] == '-' && AllDigits(date.substr(9, 2))) {
      return name.substr(0, name.size() - 11);
    }
  }
  return name;
}

bool IsOpenAIName(std::string_view name) {
  return name.starts_with("gpt-") ||
         (name.size() > 1 && name[0] == 'o' && name[1] >= '1' && name[1] <= '9');
}

// The texts the "*"s of `pattern` stand for in `name` (a "*" stands for any text, none included;
// each takes as little as it can, the last whatever is left), or nothing when the name does not
// match. Each literal piece is found once, left to right: at most the name's length times the
// pattern's pieces (never exponential), since the name is the client's.
std::optional<std::vector<std::string_view>> MatchPattern(std::string_view pattern,
                                                          std::string_view name) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? star : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  std::vector<std::string_view> captures;
  if (pieces.size() == 1) {
    if (name != pattern) return std::nullopt;
    return captures;
  }
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (name.size() < first.size() + last.size() || !name.starts_with(first) ||
      !name.ends_with(last)) {
    return std::nullopt;
  }
  const std::size_t end = name.size() - last.size();
  std::size_t at = first.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto found = name.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return std::nullopt;
    captures.push_back(name.substr(at, found - at));
    at = found + pieces[i].size();
  }
  captures.push_back(name.substr(at, end - at));
  return captures;
}

// Edits (insertions, deletions, substitutions) between two names: how far a name is from another.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const ModelLimitSetting* OperatorLimits(const ModelSettings& settings, std::string_view model) {
  for (const auto& limit : settings.limits) {
    if (limit.model == model) return &limit;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> RequestBoundsError(std::string_view model,
                                              std::span<const std::string> stop_sequences) {
  if (model.size() > kMaxModelNameBytes) {
    return "model: a name of at most " + std::to_string(kMaxModelNameBytes) + " bytes";
  }
  if (stop_sequences.size() > kMaxStopSequences) {
    return "stop sequences: at most " + std::to_string(kMaxStopSequences) + " (" +
           std::to_string(stop_sequences.size()) + " given)";
  }
  for (const auto& sequence : stop_sequences) {
    if (sequence.size() > kMaxStopSequenceBytes) {
      return "stop sequences: each at most " + std::to_string(kMaxStopSequenceBytes) + " bytes";
    }
  }
  return std::nullopt;
}

std::optional<std::string> AliasFor(std::span<const ModelAlias> aliases, std::string_view model) {
  for (const auto& alias : aliases) {
    const auto captures = MatchPattern(alias.pattern, model);
    if (!captures) continue;
    // Each "*" of the target takes the text of the pattern's "*" in the same place.
    std::string target;
    std::size_t next = 0;
    for (const char c : alias.model) {
      if (c == '*') {
        target += (*captures)[next++];
      } else {
        target += c;
      }
    }
    return target;
  }
  return std::nullopt;
}

std::vector<std::string> NameCandidates(std::string_view client_name) {
  std::vector<std::string> candidates;
  const auto add = [&](std::string name) {
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
      candidates.push_back(std::move(name));
    }
  };
  for (const std::string_view base : {client_name, Undated(client_name)}) {
    add(std::string(base));
    if (IsOpenAIName(base)) add("openai-" + std::string(base));
    if (base.starts_with("claude-") && base.find('.') != std::string_view::npos) {
      std::string dashed(base);
      std::replace(dashed.begin(), dashed.end(), '.', '-');
      add(std::move(dashed));
    }
  }
  return candidates;
}

std::optional<std::string_view> UndatedClaudeName(std::string_view client_name) {
  const std::string_view undated = Undated(client_name);
  // A name of its own before the date: "claude-" alone is no model.
  if (!undated.starts_with("claude-") || undated.size() == client_name.size() ||
      undated.size() <= 7) {
    return std::nullopt;
  }
  return undated;
}

std::optional<Resolution> ResolveWithoutAccount(const ModelSettings& settings,
                                                std::string_view model) {
  if (auto alias = AliasFor(settings.aliases, model)) {
    return Resolution{std::move(*alias), "MODEL_ALIASES"};
  }
  if (auto mapped = ModelMap::Lookup(model)) return Resolution{std::string(*mapped), {}};
  if (FindModel(model) != nullptr) return Resolution{std::string(model), {}};
  return std::nullopt;
}

Resolution ResolveByAccount(std::string_view model, const std::vector<std::string>* account) {
  for (auto& candidate : NameCandidates(model)) {
    const bool listed = account != nullptr ? std::find(account->begin(), account->end(),
                                                       candidate) != account->end()
                                           : FindModel(candidate) != nullptr;
    if (!listed) continue;
    const std::string_view how = candidate == model   ? std::string_view{}
                                 : account != nullptr ? "the account's models"
                                                      : "the documented models";
    return Resolution{std::move(candidate), how};
  }
  if (auto undated = UndatedClaudeName(model)) return Resolution{std::string(*undated), {}};
  return Resolution{std::string(model), {}};
}

std::int64_t OutputLimit(const ModelSettings& settings, std::string_view upstream_model) {
  // The Messages endpoint takes what the model does; the chat completions endpoint's cap bounds a
  // model no source gives a limit for.
  const std::int64_t cap = ApiForModel(settings.api, upstream_model) == CortexApi::kInference
                               ? kInferenceMaxOutput
                               : kChatCompletionsMaxOutput;
  std::int64_t own = 0;
  if (const auto* limits = OperatorLimits(settings, upstream_model); limits != nullptr) {
    own = limits->max_output;
  } else if (const auto* facts = FindModel(upstream_model); facts != nullptr) {
    own = facts->max_output;
  }
  return own > 0 ? std::min(own, cap) : cap;
}

std::optional<ModelLimits> LimitsOn(const ModelSettings& settings,
                                    std::string_view upstream_model) {
  std::int64_t context = 0;
  if (const auto* limits = OperatorLimits(settings, upstream_model); limits != nullptr) {
    context = limits->context_window;
  } else if (const auto* facts = FindModel(upstream_model); facts != nullptr) {
    context = facts->context_window;
  }
  if (context <= 0) return std::nullopt;
  return ModelLimits{context, OutputLimit(settings, upstream_model)};
}

std::string UnavailableModelMessage(std::string_view client_model, std::string_view upstream_model,
                                    const std::vector<std::string>* account) {
  std::string message = "The model '" + std::string(client_model) + "'";
  if (upstream_model != client_model) {
    message += " (sent as '" + std::string(upstream_model) + "')";
  }
  const ModelFacts* facts = FindModel(upstream_model);
  const bool retired = facts != nullptr && facts->lifecycle == Lifecycle::kRetired;
  if (retired) {
    message += " was retired by Snowflake";
    if (!facts->retired_on.empty()) message += " on " + std::string(facts->retired_on);
    message += ".";
    if (!facts->successor.empty()) {
      message += " Its family's current model is '" + std::string(facts->successor) + "'.";
    }
  } else {
    message += " is not available to this account.";
  }
  if (account != nullptr && !account->empty()) {
    std::vector<std::pair<std::size_t, std::string_view>> ranked;
    for (const auto& name : *account) {
      // Embedding models answer no completion.
      if (name.find("embed") != std::string::npos || name.starts_with("e5-")) continue;
      ranked.emplace_back(EditDistance(upstream_model, name), name);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string closest;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 3); ++i) {
      closest += (i == 0 ? "" : ", ") + std::string(ranked[i].second);
    }
    if (!closest.empty()) message += " The account's models closest to it: " + closest + ".";
  } else {
    message += " GET /v1/models with this key lists the account's models.";
  }
  if (facts != nullptr && !retired) {
    message += " '" + std::string(upstream_model) +
               "' is a Cortex model: the account may need cross-region inference enabled "
               "(CORTEX_ENABLED_CROSS_REGION) to use it.";
  }
  return message;
}

}  // namespace gw
