// The body Go-style HTTP redirects carry for a GET: a link to the target with the status text.
#pragma once

#include <string>
#include <string_view>

namespace gw::http {

std::string RedirectBody(std::string_view location, std::string_view status_text);

}  // namespace gw::http
