#include "wire/models.h"

namespace gw {
namespace {

constexpr std::array<ModelName, 9> kModels = {{
    {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
    {"claude-sonnet-4-20250514", "claude-4-sonnet"},
    {"claude-haiku-4-5-20251001", "claude-haiku-4-5"},
    // Deliberately the same upstream model as the sonnet 4 entry.
    {"claude-3-5-haiku-20241022", "claude-4-sonnet"},
    {"claude-3-7-sonnet-20250219", "claude-3-7-sonnet"},
    {"gpt-5-chat", "openai-gpt-5-chat"},
    {"gpt-5", "openai-gpt-5"},
    {"gpt-5-mini", "openai-gpt-5-mini"},
    {"gpt-5-nano", "openai-gpt-5-nano"},
}};

struct EmbeddingName {
  std::string_view client;
  std::string_view upstream;
};

constexpr EmbeddingName kEmbeddingNames[] = {
    {"text-embedding-3-small", "snowflake-arctic-embed-m-v1.5"},
    {"text-embedding-ada-002", "snowflake-arctic-embed-m-v1.5"},
    {"text-embedding-3-large", "snowflake-arctic-embed-l-v2.0"},
};

struct EmbeddingSize {
  std::string_view upstream;
  int dimensions;
};

constexpr EmbeddingSize kEmbeddingSizes[] = {
    {"snowflake-arctic-embed-m-v1.5", 768},
    {"snowflake-arctic-embed-m", 768},
    {"snowflake-arctic-embed-l-v2.0", 1024},
    {"e5-base-v2", 768},
};

}  // namespace

EmbeddingModel LookupEmbeddingModel(std::string_view client_name) {
  EmbeddingModel model{client_name, std::nullopt};
  for (const auto& entry : kEmbeddingNames) {
    if (entry.client == client_name) model.upstream = entry.upstream;
  }
  for (const auto& entry : kEmbeddingSizes) {
    if (entry.upstream == model.upstream) model.dimensions = entry.dimensions;
  }
  return model;
}

std::optional<std::string_view> UndatedClaudeName(std::string_view client_name) {
  constexpr std::size_t kDate = 9;  // "-YYYYMMDD"
  if (!client_name.starts_with("claude-") || client_name.size() <= 7 + kDate) return std::nullopt;
  const std::string_view date = client_name.substr(client_name.size() - kDate);
  if (date[0] != '-') return std::nullopt;
  for (const char c : date.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return client_name.substr(0, client_name.size() - kDate);
}

std::optional<std::string_view> ModelMap::Lookup(std::string_view client_name) {
  for (const auto& entry : kModels) {
    if (entry.client == client_name) return entry.upstream;
  }
  return std::nullopt;
}

const std::array<ModelName, 9>& ModelMap::Entries() { return kModels; }

}  // namespace gw
