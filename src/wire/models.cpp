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

// From Snowflake's model availability and limits pages for the Cortex REST API, December 2026.
// Output above the endpoint's 16,384 tokens is refused, whatever the model could give.
constexpr std::int64_t kRestOutput = 16384;
constexpr DocumentedModel kDocumented[] = {
    {"claude-opus-4-7", {1000000, kRestOutput}},
    {"claude-sonnet-4-6", {1000000, kRestOutput}},
    {"claude-opus-4-6", {200000, kRestOutput}},
    {"claude-opus-4-5", {200000, kRestOutput}},
    {"claude-sonnet-4-5", {200000, kRestOutput}},
    {"claude-haiku-4-5", {200000, kRestOutput}},
    {"claude-4-opus", {200000, kRestOutput}},
    {"claude-4-sonnet", {200000, kRestOutput}},
    {"claude-3-7-sonnet", {200000, kRestOutput}},
    {"claude-3-5-sonnet", {200000, 8192}},
    {"openai-gpt-5.4", {272000, kRestOutput}},
    {"openai-gpt-5.2", {272000, kRestOutput}},
    {"openai-gpt-5", {272000, kRestOutput}},
    {"openai-gpt-5-mini", {272000, kRestOutput}},
    {"openai-gpt-5-nano", {272000, kRestOutput}},
    {"openai-gpt-5-chat", {128000, kRestOutput}},
    {"openai-gpt-4.1", {1000000, kRestOutput}},
    {"llama4-maverick", {128000, 8192}},
    {"llama4-scout", {128000, 8192}},
    {"llama3.3-70b", {128000, 8192}},
    {"llama3.1-405b", {128000, 8192}},
    {"llama3.1-70b", {128000, 8192}},
    {"llama3.1-8b", {128000, 8192}},
    {"snowflake-llama-3.3-70b", {8000, 4096}},
    {"mistral-large2", {128000, 8192}},
    {"mistral-7b", {32000, 8192}},
    {"mixtral-8x7b", {32000, 8192}},
    {"deepseek-r1", {32768, 8192}},
};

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

std::span<const DocumentedModel> DocumentedModels() { return kDocumented; }

std::optional<ModelLimits> DocumentedLimits(std::string_view upstream_name) {
  for (const auto& model : kDocumented) {
    if (model.name == upstream_name) return model.limits;
  }
  return std::nullopt;
}

}  // namespace gw
