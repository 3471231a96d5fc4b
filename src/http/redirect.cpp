#include "http/redirect.h"

namespace gw::http {

std::string RedirectBody(std::string_view location, std::string_view status_text) {
  std::string escaped;
  for (const char c : location) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return "<a href=\"" + escaped + "\">" + std::string(status_text) + "</a>.\n\n";
}

}  // namespace gw::http
