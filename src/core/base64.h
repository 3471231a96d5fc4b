// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace gw {

std::string Base64Encode(std::string_view bytes);

}  // namespace gw
