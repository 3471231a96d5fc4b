// Prometheus metrics, served on their own listener so they never share the client port. Until
// StartMetrics succeeds every recording below does nothing, so a gateway without METRICS_PORT pays
// nothing for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace gw::metrics {

// Serves GET /metrics on `port` (all IPv4 interfaces). Call once, before serving.
Status StartMetrics(const std::string& port);

// A request answered: its route (the route's path, or "unmatched"), status and time taken.
void RequestServed(std::string_view route, int status, std::chrono::steady_clock::duration took);

// The upstream answered with `status` after `first_byte` (the head's arrival).
void UpstreamReplied(int status, std::chrono::steady_clock::duration first_byte);
// The upstream call ended before any reply: "timeout", "cancelled", "refused" or "error".
void UpstreamFailed(std::string_view reason);

// Token counts of one answer, from the upstream's usage.
struct TokenCounts {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
};
// Counted by the model that served them (as it was sent upstream): only names the upstream served
// are given, and past kMaxTokenModels distinct names the rest count as "other", so no client can
// grow the set of series.
inline constexpr std::size_t kMaxTokenModels = 256;
void CountTokens(std::string_view model, const TokenCounts& counts);

// "ok", "refused", "too_large", "timeout", "http_error" or "error".
void ImageDownloaded(std::string_view outcome);

// A client that left (or could not be written to) before its reply was complete.
void ClientDisconnected();

// Counts one streamed reply as active for its lifetime.
class ActiveStream {
 public:
  ActiveStream();
  ~ActiveStream();
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;
};

}  // namespace gw::metrics
