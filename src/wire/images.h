// An image as the upstream takes it (base64 bytes and their media type), and the downloads of one
// request's web image URLs: what the image fetcher hands to the conversion.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/result.h"

namespace gw {

// Image bytes as base64 text, shared by every reference to them: an image a request names twice
// is held once until the upstream request is written.
using SharedText = std::shared_ptr<const std::string>;
inline SharedText ShareText(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

struct ImageData {
  SharedText base64;
  std::string content_type;
};

// Downloads of the web image URLs of one request, keyed by URL as written.
using FetchedImages = std::unordered_map<std::string, Result<ImageData>>;

}  // namespace gw
