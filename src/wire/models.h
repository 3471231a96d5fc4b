// The fixed maps from client-facing model names to the upstream's names for the same models.
#pragma once

#include <array>
#include <optional>
#include <string_view>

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
