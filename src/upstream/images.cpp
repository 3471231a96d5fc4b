#include "upstream/images.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/base64.h"
#include "metrics/metrics.h"
#include "upstream/client.h"

namespace gw::upstream {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kConcurrentDownloads = 4;

}  // namespace

std::string guessContentTypeFromURL(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::pair<std::string_view, std::string_view> endings[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".bmp", "image/bmp"},
  };
  for (const auto& [ending, type] : endings) {
    if (lower.ends_with(ending)) return std::string(type);
  }
  return "image/png";
}

namespace {

std::string_view OutcomeOf(std::error_code error) {
  if (error == TransferError::kTimedOut) return "timeout";
  if (error == TransferError::kDestinationRefused) return "refused";
  return "error";
}

}  // namespace

asio::awaitable<Result<ImageData>> DownloadImageToBase64(asio::io_context& context, std::string url,
                                                         ImageLimits limits) {
  Request request;
  request.url = url;
  request.timeout = limits.timeout;
  request.allow_private_destinations = limits.allow_private;
  request.receive_buffer = 64 * 1024;
  Transfer transfer(context, std::move(request));

  if (auto error = co_await transfer.WaitHead()) {
    metrics::ImageDownloaded(OutcomeOf(error));
    co_return Failure{"failed to download image: " + transfer.error_text()};
  }
  if (transfer.status() != 200) {
    metrics::ImageDownloaded("http_error");
    co_return Failure{"failed to download image: status code " + std::to_string(transfer.status())};
  }
  std::string body;
  std::string piece;
  for (;;) {
    if (auto error = co_await transfer.Read(piece)) {
      metrics::ImageDownloaded(OutcomeOf(error));
      const bool download_side =
          error == TransferError::kTimedOut || error == TransferError::kDestinationRefused;
      co_return Failure{std::string(download_side ? "failed to download image: "
                                                  : "failed to read image data: ") +
                        transfer.error_text()};
    }
    if (piece.empty()) break;
    if (body.size() + piece.size() > static_cast<std::size_t>(limits.max_bytes)) {
      transfer.Cancel();
      metrics::ImageDownloaded("too_large");
      co_return Failure{"failed to download image: image exceeds " +
                        std::to_string(limits.max_bytes) + " bytes"};
    }
    body += piece;
  }
  std::string content_type(transfer.header("Content-Type"));
  if (content_type.empty()) content_type = guessContentTypeFromURL(url);
  metrics::ImageDownloaded("ok");
  co_return ImageData{Base64Encode(body), std::move(content_type)};
}

asio::awaitable<FetchedImages> FetchImages(asio::io_context& context, std::vector<std::string> urls,
                                           ImageLimits limits) {
  FetchedImages fetched;
  if (urls.empty()) co_return fetched;
  // Workers take the next URL until none is left; the count of finished workers ends the wait.
  std::size_t next = 0;
  std::size_t running = 0;
  asio::steady_timer all_done(context, asio::steady_timer::time_point::max());
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < urls.size()) {
      const std::string& url = urls[next++];
      auto result = co_await DownloadImageToBase64(context, url, limits);
      fetched.insert_or_assign(url, std::move(result));
    }
    if (--running == 0) all_done.cancel();
  };
  const std::size_t workers = std::min(kConcurrentDownloads, urls.size());
  running = workers;
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(context, worker(), asio::detached);
  co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return fetched;
}

}  // namespace gw::upstream
