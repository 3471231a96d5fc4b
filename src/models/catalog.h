// What is known of each model the upstream serves: the catalog of the models Snowflake documents
// for its REST API, and the fixed map of client names. Pure: the account's own list, which says
// what one account can use, is asked of the upstream elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// The upstream API completions go to (CORTEX_API). kMessages sends Claude models to Snowflake's
// Messages endpoint and every other model to its chat completions endpoint (see ApiForModel).
enum class CortexApi { kInference, kChatCompletions, kMessages };

// How a model is asked to reason.
enum class ReasoningKind {
  kNone,              // it is not
  kBudget,            // a thinking budget (Claude before 4.6)
  kAdaptiveOrBudget,  // adaptive thinking, or a budget (Claude 4.6)
  kAdaptiveOnly,      // adaptive thinking alone: a budget is refused (Claude Opus 4.7 and later)
  kEffort,            // an effort level (OpenAI)
};

enum class Lifecycle { kAvailable, kPreview, kLegacy, kRetired };

struct ModelFacts {
  std::string_view name;        // the upstream's name
  std::int64_t context_window;  // tokens; 0 where no source gives it
  std::int64_t max_output;      // the model's own output limit; 0 where no source gives it
  ReasoningKind reasoning;
  // The effort levels an OpenAI model takes, lightest first, each followed by a space.
  std::string_view efforts;
  bool images;
  Lifecycle lifecycle;
  std::string_view retired_on;  // the end of a retired or legacy model, as its notice gives it
  std::string_view successor;   // the family's current model, for a retired one
  // Refuses a temperature, top_p or top_k other than the default (and a final assistant turn).
  bool default_sampling_only;
};

// Every model of the catalog, newest families first.
std::span<const ModelFacts> Catalog();
// The facts of an upstream name; nothing for a name the catalog does not hold.
const ModelFacts* FindModel(std::string_view upstream_name);

// The model families whose reasoning the upstream takes: names beginning "claude", "openai-".
bool IsClaudeModel(std::string_view upstream_model);
bool IsOpenAIModel(std::string_view upstream_model);

// The upstream API one call goes to under the setting: the Messages endpoint serves Claude alone.
CortexApi ApiForModel(CortexApi setting, std::string_view upstream_model);

// The most output tokens one call may ask for, whatever the model: inference:complete's own limit,
// and what a call there asks for when the client set none; the chat completions endpoint's.
inline constexpr std::int64_t kInferenceMaxOutput = 16384;
inline constexpr std::int64_t kChatCompletionsMaxOutput = 131072;

// How much a model takes and gives on an upstream.
struct ModelLimits {
  std::int64_t context_window = 0;
  std::int64_t max_output = 0;
};

// The fixed map from client-facing names to the upstream's names for the same models.
struct ModelName {
  std::string_view client;
  std::string_view upstream;
};
class ModelMap {
 public:
  // Exact, case-sensitive match; no prefixes or aliases.
  static std::optional<std::string_view> Lookup(std::string_view client_name);
  static std::span<const ModelName> Entries();
};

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
