// The fixed maps from client-facing model names to the upstream's names for the same models.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct ModelName {
  std::string_view client;
  std::string_view upstream;
};

class ModelMap {
 public:
  // Exact, case-sensitive match; no prefixes or aliases.
  static std::optional<std::string_view> Lookup(std::string_view client_name);
  static const std::array<ModelName, 9>& Entries();
};

// How much a model takes and gives: its context window and the most output tokens one call may ask
// for (this REST API's own limit, 16,384, for every model that could give more).
struct ModelLimits {
  std::int64_t context_window = 0;
  std::int64_t max_output = 0;
};

// The models Snowflake documents for this REST API, with their limits. The account's own list
// (GET /api/v2/cortex/models) says which of them, or others, it can use.
struct DocumentedModel {
  std::string_view name;
  ModelLimits limits;
};
std::span<const DocumentedModel> DocumentedModels();
std::optional<ModelLimits> DocumentedLimits(std::string_view upstream_name);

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

// The upstream names a client's model name may stand for, in the order tried: the name as sent,
// without a date suffix ("-20251001", "-2025-10-01"), each of those with "openai-" before an
// OpenAI name (gpt-*, o1..o9*) and with the dots of a Claude version as dashes
// ("claude-sonnet-4.6" as "claude-sonnet-4-6"). Each once.
std::vector<std::string> NameCandidates(std::string_view client_name);

// A Claude model named with its release date ("claude-opus-4-5-20251101", as Anthropic's clients
// name them): the name without the date (a view into `client_name`); nothing for other names.
std::optional<std::string_view> UndatedClaudeName(std::string_view client_name);

// Embedding models: well-known OpenAI names mapped to upstream models of the account, and the
// vector size of the upstream models known here.
struct EmbeddingModel {
  std::string_view upstream;
  std::optional<int> dimensions;  // unknown for names this map does not hold
};

// The upstream model for a client's name: mapped when it is one of the OpenAI names, else the
// name unchanged.
EmbeddingModel LookupEmbeddingModel(std::string_view client_name);

}  // namespace gw
