// Image data URLs as clients write them, any bytes after "data:": an image of a type the upstream
// takes comes out with the payload as sent (base64) or encoded (anything else) and the media type
// from the header in lower case; anything else is left out.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/messages.h"
#include "core/base64.h"

namespace {

// The media type the header names (image/png when it names none), as the upstream spells it, or
// empty when the upstream does not take it.
std::string UpstreamType(std::string_view header) {
  std::string type = "image/png";
  if (header.find("image/") != std::string_view::npos) {
    std::string_view first = header.substr(0, header.find(';'));
    first.remove_prefix(5);  // "data:"
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    type = std::string(first);
  }
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kTaken[] = {"image/jpeg", "image/jpg",  "image/png", "image/gif",
                                         "image/webp", "image/heic", "image/heif"};
  return std::find(std::begin(kTaken), std::end(kTaken), type) != std::end(kTaken) ? type : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url = "data:" + std::string(reinterpret_cast<const char*>(data), size);
  gw::json::Array parts;
  parts.emplace_back(
      gw::json::Object{{"type", "image_url"}, {"image_url", gw::json::Object{{"url", url}}}});
  const std::optional<gw::json::Value> content(gw::json::Value(std::move(parts)));
  gw::FetchedImages none;
  gw::Diagnostics notes;
  const auto list = gw::ConvertContentToCortexContentList(content, none, notes);

  const std::string_view text(url);
  const auto comma = text.find(',');
  const std::string type =
      comma == std::string_view::npos ? "" : UpstreamType(text.substr(0, comma));
  if (type.empty()) {  // nothing the upstream could take: left out, with a note
    if (!list.empty() || notes.size() != 1) std::abort();
    return 0;
  }
  if (list.size() != 1 || list[0].Type != "image" || !list[0].Details) std::abort();
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = text.substr(comma + 1);
  const std::string expected = header.find("base64") != std::string_view::npos
                                   ? std::string(payload)
                                   : gw::Base64Encode(payload);
  if (!list[0].Details->Content || *list[0].Details->Content != expected ||
      list[0].Details->ContentType != type) {
    std::abort();
  }
  return 0;
}
