// Downloads of images that clients reference by web URL, before the request is converted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "convert/messages.h"

namespace gw::upstream {

struct ImageLimits {
  std::int64_t max_bytes = 20LL << 20;
  bool allow_private = false;
  std::chrono::milliseconds timeout{30'000};
};

// The media type for a URL by its ending (the whole URL, query included), "image/png" by default.
std::string guessContentTypeFromURL(std::string_view url);

// GET the URL within the limits: status 200 required, body base64-encoded, Content-Type taken
// whole (or guessed from the URL when missing).
boost::asio::awaitable<Result<ImageData>> DownloadImageToBase64(boost::asio::io_context& context,
                                                                std::string url,
                                                                ImageLimits limits);

// Downloads every URL, at most four at a time, each once.
boost::asio::awaitable<FetchedImages> FetchImages(boost::asio::io_context& context,
                                                  std::vector<std::string> urls,
                                                  ImageLimits limits);

}  // namespace gw::upstream
