#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace gw::metrics {
namespace {

using Seconds = std::chrono::duration<double>;

// Streams last minutes, so the request buckets reach further than a plain web service's.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
const prometheus::Histogram::BucketBoundaries kFirstByteBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2,
                                                                   4,    8,   15,   30,  60};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("cortex_gateway_requests_total")
          .Help("Requests answered, by route and status")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& request_seconds =
      prometheus::BuildHistogram()
          .Name("cortex_gateway_request_duration_seconds")
          .Help("Time from a request's arrival to the end of its reply, by route")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& upstream_calls =
      prometheus::BuildCounter()
          .Name("cortex_gateway_upstream_calls_total")
          .Help("Upstream inference calls, by reply status or by why no reply came")
          .Register(*registry);
  prometheus::Histogram& upstream_first_byte =
      prometheus::BuildHistogram()
          .Name("cortex_gateway_upstream_first_byte_seconds")
          .Help("Time from the start of an upstream call to the head of its reply")
          .Register(*registry)
          .Add({}, kFirstByteBuckets);
  prometheus::Gauge& active_streams = prometheus::BuildGauge()
                                          .Name("cortex_gateway_active_streams")
                                          .Help("Streamed replies in progress")
                                          .Register(*registry)
                                          .Add({});
  prometheus::Family<prometheus::Counter>& tokens =
      prometheus::BuildCounter()
          .Name("cortex_gateway_tokens_total")
          .Help(
              "Tokens reported in upstream usage, by the model that served them, kind (input, "
              "output, cache_read, cache_write) and direction (input, output, or cache for the "
              "prompt tokens read from or written to the cache, which input may count too)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& images =
      prometheus::BuildCounter()
          .Name("cortex_gateway_image_downloads_total")
          .Help("Image downloads, by outcome")
          .Register(*registry);
  prometheus::Counter& client_disconnects =
      prometheus::BuildCounter()
          .Name("cortex_gateway_client_disconnects_total")
          .Help("Clients gone before their reply was complete")
          .Register(*registry)
          .Add({});
  std::unique_ptr<prometheus::Exposer> exposer;
};

// Set once before the workers start, read by all of them afterwards.
State* g_state = nullptr;

// A family's series for a label value, looked up in a cache of the calling thread: the family's
// own lookup takes a lock and hashes the label set on every call. Each call site (each `Make`)
// has a cache of its own.
template <class Metric, class Key, class Make>
Metric& Cached(const Key& key, Make make) {
  thread_local std::map<Key, Metric*> cache;
  auto found = cache.find(key);
  if (found == cache.end()) found = cache.emplace(key, &make()).first;
  return *found->second;
}

}  // namespace

Status StartMetrics(const std::string& port) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535) {
    return Failure{"listen tcp: address " + port + ": invalid port"};
  }
  auto state = std::make_unique<State>();
  // Known outcomes are listed from the start, so a dashboard sees zeros rather than no series.
  for (const char* outcome : {"ok", "refused", "too_large", "timeout", "http_error", "error"}) {
    state->images.Add({{"outcome", outcome}});
  }
  try {
    // Each connection holds one of the listener's threads while it is open, so several threads
    // and a short wait for a request keep a silent or stalled client from locking scrapers out.
    state->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", "0.0.0.0:" + port, "num_threads", "8",
                                 "request_timeout_ms", "2000", "enable_keep_alive", "no"});
  } catch (const std::exception& failure) {
    return Failure{"listen tcp :" + port + ": " + failure.what()};
  }
  state->exposer->RegisterCollectable(state->registry);
  g_state = state.release();  // lives as long as the process
  return Ok();
}

void RequestServed(std::string_view route, int status, std::chrono::steady_clock::duration took) {
  if (g_state == nullptr) return;
  const std::pair<std::string, int> key(route, status);
  Cached<prometheus::Counter>(key, [&]() -> prometheus::Counter& {
    return g_state->requests.Add({{"route", key.first}, {"status", std::to_string(status)}});
  }).Increment();
  Cached<prometheus::Histogram>(key.first, [&]() -> prometheus::Histogram& {
    return g_state->request_seconds.Add({{"route", key.first}}, kRequestBuckets);
  }).Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void UpstreamReplied(int status, std::chrono::steady_clock::duration first_byte) {
  if (g_state == nullptr) return;
  Cached<prometheus::Counter>(status, [&]() -> prometheus::Counter& {
    return g_state->upstream_calls.Add({{"status", std::to_string(status)}});
  }).Increment();
  g_state->upstream_first_byte.Observe(std::chrono::duration_cast<Seconds>(first_byte).count());
}

void UpstreamFailed(std::string_view reason) {
  if (g_state == nullptr) return;
  Cached<prometheus::Counter>(std::string(reason), [&]() -> prometheus::Counter& {
    return g_state->upstream_calls.Add({{"status", std::string(reason)}});
  }).Increment();
}

namespace {

// The label a model's tokens count under: its name, while fewer than kMaxTokenModels have one.
std::string ModelLabel(std::string_view model) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> named;
  const std::lock_guard guard(lock);
  if (named.contains(model)) return std::string(model);
  if (named.size() >= kMaxTokenModels) return "other";
  return *named.emplace(model).first;
}

}  // namespace

void CountTokens(std::string_view model, const TokenCounts& counts) {
  if (g_state == nullptr) return;
  const struct {
    std::string_view kind;
    std::string_view direction;
    std::int64_t count;
  } kinds[] = {{"input", "input", counts.input},
               {"output", "output", counts.output},
               {"cache_read", "cache", counts.cache_read},
               {"cache_write", "cache", counts.cache_write}};
  if (std::none_of(std::begin(kinds), std::end(kinds), [](const auto& k) { return k.count > 0; })) {
    return;
  }
  const std::string label = ModelLabel(model);
  for (const auto& kind : kinds) {
    if (kind.count <= 0) continue;
    const std::pair<std::string, std::string_view> key(label, kind.kind);
    Cached<prometheus::Counter>(key, [&]() -> prometheus::Counter& {
      return g_state->tokens.Add({{"direction", std::string(kind.direction)},
                                  {"kind", std::string(kind.kind)},
                                  {"model", label}});
    }).Increment(static_cast<double>(kind.count));
  }
}

void ImageDownloaded(std::string_view outcome) {
  if (g_state == nullptr) return;
  Cached<prometheus::Counter>(std::string(outcome), [&]() -> prometheus::Counter& {
    return g_state->images.Add({{"outcome", std::string(outcome)}});
  }).Increment();
}

void ClientDisconnected() {
  if (g_state != nullptr) g_state->client_disconnects.Increment();
}

ActiveStream::ActiveStream() {
  if (g_state != nullptr) g_state->active_streams.Increment();
}

ActiveStream::~ActiveStream() {
  if (g_state != nullptr) g_state->active_streams.Decrement();
}

}  // namespace gw::metrics
