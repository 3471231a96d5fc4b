// Image data URLs as clients write them, any bytes after "data:": the image part comes out with
// the payload as sent (base64) or encoded (anything else), and the media type from the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/messages.h"
#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url = "data:" + std::string(reinterpret_cast<const char*>(data), size);
  gw::json::Array parts;
  parts.emplace_back(
      gw::json::Object{{"type", "image_url"}, {"image_url", gw::json::Object{{"url", url}}}});
  const std::optional<gw::json::Value> content(gw::json::Value(std::move(parts)));
  gw::FetchedImages none;
  gw::Diagnostics notes;
  const auto list = gw::ConvertContentToCortexContentList(content, none, notes);
  if (list.size() != 1 || list[0].Type != "image" || !list[0].Details) std::abort();

  const std::string_view text(url);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return 0;  // nothing to send: an empty image part
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = text.substr(comma + 1);
  const std::string expected = header.find("base64") != std::string_view::npos
                                   ? std::string(payload)
                                   : gw::Base64Encode(payload);
  if (list[0].Details->Content != expected) std::abort();
  return 0;
}
