/*
 * Downloads the images a request names by URL, with a few workers taking URLs from a shared
 * position and storing one result per URL. Each download first takes the time left until the
 * common deadline, then streams the body through a reader that checks both the image's own size
 * and a caller-supplied check before keeping each piece. Ordinary failures travel as values, so
 * one bad image does not stop the rest. The workers share the position, the byte total and the
 * list of running transfers without locks, which relies on one thread running them.
 */
#include "upstream/images.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <unordered_set>

#include "core/base64.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "upstream/client.h"

namespace gw::upstream {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kConcurrentDownloads = 4;

}  // namespace

// Only the very end of the lowercased URL counts: "A.JPG" gives image/jpeg, while "a.jpg?w=100"
// matches no ending and gets the default.
std::string guessContentTypeFromURL(std::string_view url) {
  const std::string lower = AsciiLowercase(url);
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

// The metrics label for a transfer error. A cancelled transfer has no label of its own and counts
// as "error".
std::string_view OutcomeOf(std::error_code error) {
  if (error == TransferError::kTimedOut) return "timeout";
  if (error == TransferError::kDestinationRefused) return "refused";
  return "error";
}

}  // namespace

namespace {

std::string Failed(std::string_view why) { return "failed to download image: " + std::string(why); }

// Reads the image a started transfer fetches. `take` is told of every piece before it is kept,
// and abandons the download by returning why.
template <class Take>
asio::awaitable<Result<ImageData>> ReadImage(Transfer& transfer, const std::string& url,
                                             const ImageLimits& limits, Take take) {
  if (auto error = co_await transfer.WaitHead()) {
    metrics::ImageDownloaded(OutcomeOf(error));
    co_return Failure{Failed(transfer.error_text())};
  }
  if (transfer.status() != 200) {
    metrics::ImageDownloaded("http_error");
    co_return Failure{Failed("status code " + std::to_string(transfer.status()))};
  }
  std::string body;
  std::string piece;
  for (;;) {
    if (auto error = co_await transfer.Read(piece)) {
      metrics::ImageDownloaded(OutcomeOf(error));
      const bool download_side = error == TransferError::kTimedOut ||
                                 error == TransferError::kDestinationRefused ||
                                 error == TransferError::kCancelled;
      co_return Failure{download_side ? Failed(transfer.error_text())
                                      : "failed to read image data: " + transfer.error_text()};
    }
    // An empty piece without an error marks the end of the body.
    if (piece.empty()) break;
    // Checked before appending, so the body never outgrows the limit: with 100 bytes allowed and
    // 90 held, a piece of 10 is kept and one of 11 ends the download.
    if (body.size() + piece.size() > static_cast<std::size_t>(limits.max_bytes)) {
      transfer.Cancel();
      metrics::ImageDownloaded("too_large");
      co_return Failure{Failed("image exceeds " + std::to_string(limits.max_bytes) + " bytes")};
    }
    // An empty string means go on. This comes after the size check, so a piece that is too large
    // for the image is never counted towards the request.
    if (std::string why = take(piece.size()); !why.empty()) {
      transfer.Cancel();
      metrics::ImageDownloaded("too_large");
      co_return Failure{Failed(why)};
    }
    body += piece;
  }
  std::string content_type(transfer.header("Content-Type"));
  if (content_type.empty()) content_type = guessContentTypeFromURL(url);
  metrics::ImageDownloaded("ok");
  // The limits count raw bytes; the encoded text is about a third longer, 4 characters for every 3
  // bytes.
  co_return ImageData{ShareText(Base64Encode(body)), std::move(content_type)};
}

Request ImageRequest(const std::string& url, const ImageLimits& limits) {
  Request request;
  request.url = url;
  request.timeout = limits.timeout;
  request.allow_private_destinations = limits.allow_private;
  request.receive_buffer = 64 * 1024 - 1;
  return request;
}

}  // namespace

asio::awaitable<Result<ImageData>> DownloadImageToBase64(asio::io_context& context, std::string url,
                                                         ImageLimits limits) {
  Transfer transfer(context, ImageRequest(url, limits));
  const auto no_limit_of_its_own = [](std::size_t) { return std::string(); };
  co_return co_await ReadImage(transfer, url, limits, no_limit_of_its_own);
}

// The flag stops downloads not yet begun, the loop those in progress. Workers still walk the
// remaining URLs, so each gets a "canceled" failure in the results.
void ImageFetch::Cancel() {
  cancelled_ = true;
  for (Transfer* transfer : running_) transfer->Cancel();
}

asio::awaitable<Result<ImageData>> ImageFetch::Download(const std::string& url) {
  if (cancelled_) co_return Failure{Failed("canceled")};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // The cast drops fractions of a millisecond, so 0.4 ms left counts as none.
  if (left.count() <= 0) {
    metrics::ImageDownloaded("timeout");
    co_return Failure{Failed("no time left for the images of this request")};
  }
  // A copy, so that only this download's timeout shrinks: with 30 s for the request, one begun
  // after 12 s gets 18 s.
  ImageLimits limits = limits_;
  limits.timeout = left;
  Transfer transfer(context_, ImageRequest(url, limits));
  running_.push_back(&transfer);
  // Declared after the transfer and so destroyed before it, on every way out: Cancel never meets a
  // pointer to a transfer that is gone.
  struct Unlist {
    std::vector<Transfer*>& running;
    Transfer* transfer;
    ~Unlist() { std::erase(running, transfer); }
  } const unlist{running_, &transfer};

  std::int64_t mine = 0;  // this image's share of the request's total
  // Both checks precede the additions, so a refused piece leaves the totals unchanged. Nothing
  // suspends in between, so another worker cannot use up the same room.
  const auto count_bytes = [&](std::size_t bytes) -> std::string {
    const auto more = static_cast<std::int64_t>(bytes);
    if (total_bytes_ + more > limits_.max_total_bytes) {
      return "images of this request exceed " + std::to_string(limits_.max_total_bytes) +
             " bytes in all";
    }
    if (hold && !hold(total_bytes_ + more)) {
      return "the server holds as many request bytes and images as it may: retry shortly";
    }
    total_bytes_ += more;
    mine += more;
    return {};
  };
  auto result = co_await ReadImage(transfer, url, limits, count_bytes);
  // A successful image stays counted, since its data is kept until the request's results are
  // returned.
  if (!result) total_bytes_ -= mine;  // what a failed download held is free again
  co_return result;
}

asio::awaitable<void> ImageFetch::Worker(const std::vector<std::string>& urls,
                                         FetchedImages& fetched) {
  while (next_ < urls.size()) {
    // Taken and advanced before any suspension, so no two workers get the same URL.
    const std::string& url = urls[next_++];
    if (before_download) before_download(url);
    auto image = co_await Download(url);
    fetched.insert_or_assign(url, std::move(image));
  }
}

// The position and byte total are not reset here, so an ImageFetch serves a single Run.
asio::awaitable<FetchedImages> ImageFetch::Run(std::vector<std::string> urls) {
  FetchedImages fetched;
  deadline_ = std::chrono::steady_clock::now() + limits_.timeout;
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  for (auto& url : urls) {
    // Duplicates are dropped before counting: a, a, b fits a max_count of 2.
    if (!seen.insert(url).second) continue;
    if (static_cast<std::int64_t>(wanted.size()) < limits_.max_count) {
      wanted.push_back(std::move(url));
    } else {
      // URLs past the count get a failure entry, so every distinct URL has a result.
      fetched.insert_or_assign(url,
                               Failure{Failed("more than " + std::to_string(limits_.max_count) +
                                              " images in one request")});
    }
  }
  if (wanted.empty()) co_return fetched;

  // The workers live in this frame's parallel group: all of them end before it does, and a fault
  // in one reaches the caller once the others are done.
  using Spawned = decltype(asio::co_spawn(context_, Worker(wanted, fetched), asio::deferred));
  std::vector<Spawned> workers;
  for (std::size_t i = 0; i < std::min(kConcurrentDownloads, wanted.size()); ++i) {
    // Deferred workers do not start here but when the group is awaited. They hold references to
    // the two locals, which must therefore outlive them.
    workers.push_back(asio::co_spawn(context_, Worker(wanted, fetched), asio::deferred));
  }
  auto [order, faults] = co_await asio::experimental::make_parallel_group(std::move(workers))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Only exceptions arrive here; failed downloads are already in the results. The first in worker
  // order is rethrown, and the results are then lost.
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  co_return fetched;
}

asio::awaitable<FetchedImages> FetchImages(asio::io_context& context, std::vector<std::string> urls,
                                           ImageLimits limits) {
  ImageFetch fetch(context, limits);
  co_return co_await fetch.Run(std::move(urls));
}

}  // namespace gw::upstream
