// The fixed map from client-facing model names to the upstream's names for the same models.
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

}  // namespace gw
