// Downloads of images that clients reference by web URL, before the request is converted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "wire/images.h"

namespace gw::upstream {

class Transfer;

struct ImageLimits {
  std::int64_t max_bytes = 20LL << 20;  // one image
  bool allow_private = false;
  // All downloads of a request end within this; each one gets what is left of it.
  std::chrono::milliseconds timeout{30'000};
  std::int64_t max_count = 20;                // URLs of a request fetched; the rest left out
  std::int64_t max_total_bytes = 50LL << 20;  // the images of a request together
};

// The media type for a URL by its ending (the whole URL, query included), "image/png" by default.
std::string guessContentTypeFromURL(std::string_view url);

// GET the URL within the limits: status 200 required, body base64-encoded, Content-Type taken
// whole (or guessed from the URL when missing).
boost::asio::awaitable<Result<ImageData>> DownloadImageToBase64(boost::asio::io_context& context,
                                                                std::string url,
                                                                ImageLimits limits);

// The downloads of one request: each URL once, at most four at a time, the first `max_count` URLs
// only, within `max_total_bytes` together and one deadline for all. An image past a limit is a
// failed download. Every download ends before Run returns, whatever happens to the others.
class ImageFetch {
 public:
  ImageFetch(boost::asio::io_context& context, ImageLimits limits)
      : context_(context), limits_(limits) {}
  ImageFetch(const ImageFetch&) = delete;
  ImageFetch& operator=(const ImageFetch&) = delete;

  boost::asio::awaitable<FetchedImages> Run(std::vector<std::string> urls);
  // Ends every download at once (the client left); those not begun are never started.
  void Cancel();

  // Asked before the downloads hold `total` bytes in all; false leaves the image out, as past a
  // limit. The service counts images in its process-wide budget for request memory here.
  std::function<bool(std::int64_t total)> hold;
  // Runs before each download begins (tests inject faults here).
  std::function<void(const std::string& url)> before_download;

 private:
  boost::asio::awaitable<void> Worker(const std::vector<std::string>& urls, FetchedImages& fetched);
  boost::asio::awaitable<Result<ImageData>> Download(const std::string& url);

  boost::asio::io_context& context_;
  ImageLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t next_ = 0;
  std::int64_t total_bytes_ = 0;  // held by the downloads so far
  bool cancelled_ = false;
  std::vector<Transfer*> running_;
};

// Downloads every URL within the limits (an ImageFetch that nobody cancels).
boost::asio::awaitable<FetchedImages> FetchImages(boost::asio::io_context& context,
                                                  std::vector<std::string> urls,
                                                  ImageLimits limits);

}  // namespace gw::upstream
