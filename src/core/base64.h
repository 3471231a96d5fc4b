// Base64 (RFC 4648): standard alphabet with "=" padding when encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw {

std::string Base64Encode(std::string_view bytes);

// Decodes either alphabet (standard or URL-safe), padding optional; nothing for any other byte.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace gw
