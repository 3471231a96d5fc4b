// An image as the upstream takes it (base64 bytes and their media type), and the downloads of one
// request's web image URLs: what the image fetcher hands to the conversion.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/result.h"

namespace gw {

struct ImageData {
  std::string base64;
  std::string content_type;
};

// A download of a web image URL, and how many references to it the conversion has yet to make
// (0 when not counted): the last one takes the bytes instead of copying them.
struct FetchedImage {
  Result<ImageData> image;
  std::size_t uses = 0;
};
// Downloads of the web image URLs of one request, keyed by URL as written.
using FetchedImages = std::unordered_map<std::string, FetchedImage>;

}  // namespace gw
