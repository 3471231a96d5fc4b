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

}  // namespace

std::optional<std::string_view> ModelMap::Lookup(std::string_view client_name) {
  for (const auto& entry : kModels) {
    if (entry.client == client_name) return entry.upstream;
  }
  return std::nullopt;
}

const std::array<ModelName, 9>& ModelMap::Entries() { return kModels; }

}  // namespace gw
