#include "wire/models.h"

#include <algorithm>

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

}  // namespace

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

}  // namespace gw
