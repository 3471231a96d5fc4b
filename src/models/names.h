// A client's model name and what it comes to upstream: bounds on names, the operator's aliases and
// limits, the spellings a name may stand for, the resolution of a name in its order of rules, the
// limits a model has on an upstream, and the words for a model the upstream refused. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog.h"

namespace gw {

// Bounds on what a client names in a request, checked when it is read, before it costs anything:
// a model name is kept for log lines and matched against the account's names, and every stop
// sequence is looked for in every piece of the reply.
inline constexpr std::size_t kMaxModelNameBytes = 256;
inline constexpr std::size_t kMaxStopSequences = 16;
inline constexpr std::size_t kMaxStopSequenceBytes = 1024;

// What is out of bounds in a request's model name and stop sequences, as the client is told it;
// nothing when all is within them.
std::optional<std::string> RequestBoundsError(std::string_view model,
                                              std::span<const std::string> stop_sequences = {});

// An operator's model alias (MODEL_ALIASES): a client model name, exact or with "*" standing for
// any text, and the upstream model it means.
struct ModelAlias {
  std::string pattern;
  std::string model;
};

// The model of the first alias whose pattern matches the name, each "*" in it replaced by what the
// "*" in the same place of the pattern matched; nothing when none matches.
std::optional<std::string> AliasFor(std::span<const ModelAlias> aliases, std::string_view model);

// A model's limits as the operator states them (MODEL_LIMITS), over the catalog's.
struct ModelLimitSetting {
  std::string model;  // the upstream's name
  std::int64_t context_window = 0;
  std::int64_t max_output = 0;
};

// What the operator sets about models.
struct ModelSettings {
  std::span<const ModelAlias> aliases;
  std::span<const ModelLimitSetting> limits;
  CortexApi api = CortexApi::kInference;
};

// The upstream names a client's model name may stand for, in the order tried: the name as sent,
// without a date suffix ("-20251001", "-2025-10-01"), each of those with "openai-" before an
// OpenAI name (gpt-*, o1..o9*) and with the dots of a Claude version as dashes
// ("claude-sonnet-4.6" as "claude-sonnet-4-6"). Each once.
std::vector<std::string> NameCandidates(std::string_view client_name);

// A Claude model named with its release date ("claude-opus-4-5-20251101", as Anthropic's clients
// name them): the name without the date (a view into `client_name`); nothing for other names.
std::optional<std::string_view> UndatedClaudeName(std::string_view client_name);

// A client name resolved: the upstream name, and how it was found (for the log line said once a
// name; empty when it is not worth a line).
struct Resolution {
  std::string upstream;
  std::string_view how;
};

// The rules that need no account list, in order: the operator's aliases, the fixed map, a name
// the catalog holds as it is. Nothing: the account's list decides (ResolveByAccount).
std::optional<Resolution> ResolveWithoutAccount(const ModelSettings& settings,
                                                std::string_view model);
// The rest: the first of the name's spellings that the account lists (the catalog's names stand in
// when the list could not be had), a dated Claude name without its date, else the name as sent.
Resolution ResolveByAccount(std::string_view model, const std::vector<std::string>* account);

// A model's limits on the settings' upstream: the operator's, else the catalog's (context window
// and the most output one call there may ask for); nothing where neither knows the model.
std::optional<ModelLimits> LimitsOn(const ModelSettings& settings, std::string_view upstream_model);
// The most output tokens one call to the model may ask for on the settings' upstream.
std::int64_t OutputLimit(const ModelSettings& settings, std::string_view upstream_model);

// The service's words for a model the upstream refused that the account's list (when it could be
// had) does not hold: the name asked for, what it went as, the account's closest models or how
// to list them, whether the catalog says the model was retired and what its family moved to, or
// that the account may need cross-region inference for a model Snowflake serves.
std::string UnavailableModelMessage(std::string_view client_model, std::string_view upstream_model,
                                    const std::vector<std::string>* account);

}  // namespace gw
