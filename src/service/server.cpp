#include "service/server.h"

#include <boost/asio.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "runtime/log.h"
#include "service/connection.h"
#include "service/lifecycle.h"
#include "service/supervise.h"

namespace gw::service {
namespace {

using tcp = asio::ip::tcp;

std::atomic<bool> g_draining{false};

std::optional<unsigned short> ParsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

bool IsDraining() { return g_draining; }
void BeginDraining() { g_draining = true; }

struct Server::Impl {
  Impl(const Settings& settings, const Router& router, Refusals refusals, unsigned count)
      : context{settings, router, std::move(refusals), counters, body_pool} {
    body_pool.limit = settings.request_bodies_max_bytes;
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
    }
    connections.resize(workers.size());
    wake.emplace(*workers[0], asio::steady_timer::time_point::max());
    // Caught from here on, before the port is open: a SIGTERM that comes before the loops run is
    // kept for them, and drains as any other (the default action would kill the process).
    signals.emplace(*workers[0], SIGTERM, SIGINT);
    // The drain waits on `wake`; whichever worker ends the last request in flight wakes it.
    counters.on_idle = [this] { Wake(); };
  }

  // Wakes the drain from any thread: the timer is only touched on worker 0. Never once the loops
  // have stopped: what ends then is being destroyed with its loop.
  void Wake() {
    if (counters.stopped) return;
    asio::post(*workers[0], [this] { wake->cancel(); });
  }

  // Waits on worker 0 until `done` holds or `deadline` passes; false when the deadline passed.
  template <class Done>
  asio::awaitable<bool> WaitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      wake->expires_at(deadline);
      co_await wake->async_wait(kAwait);
    }
    co_return true;
  }

  // Runs `act` on every connection, each on its own worker, and waits until all have.
  template <class Act>
  asio::awaitable<void> ForEachConnection(Act act) {
    std::atomic<std::size_t> pending = workers.size();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      asio::post(*workers[i], [this, &pending, &act, &list = connections[i]] {
        for (Connection& connection : list) act(connection);
        if (--pending == 0) Wake();
      });
    }
    const auto all_done = [&pending] { return pending == 0; };
    co_await WaitUntil(all_done, std::chrono::steady_clock::time_point::max());
  }

  // Stop accepting, let requests in flight finish within the grace period, then cut the rest
  // through their normal failure paths, and stop.
  asio::awaitable<void> Drain() {
    const auto started = std::chrono::steady_clock::now();
    BeginDraining();
    beast::error_code ignored;
    acceptor->close(ignored);
    // Requests that still arrive on open connections are answered with "Connection: close" (the
    // readiness probe then says 503); the process ends once those in flight are done.
    const auto idle = [this] { return counters.in_flight == 0; };
    if (!co_await WaitUntil(idle, started + context.settings.shutdown_grace)) {
      // Each worker cuts its own requests: their clients get the 503 or the stream's error end.
      const auto cut = [this](Connection& connection) {
        if (connection.exchange != nullptr && connection.exchange->Cut()) ++counters.cut;
      };
      co_await ForEachConnection(cut);
      const auto after_cut = std::chrono::steady_clock::now();
      if (!co_await WaitUntil(idle, after_cut + std::chrono::seconds(2))) {
        // A client that does not read its answer holds its request in a write: its socket is
        // closed, so the write ends and the request's frames finish on their loop.
        const auto close = [](Connection& connection) {
          beast::error_code ignored;
          if (connection.exchange != nullptr) connection.stream->close(ignored);
        };
        co_await ForEachConnection(close);
        co_await WaitUntil(idle, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      }
    }
    GW_LOG("Shutdown after {}: {} requests drained, {} cut",
           FormatDuration(std::chrono::steady_clock::now() - started), counters.completed.load(),
           counters.cut.load());
    counters.stopped = true;
    for (auto& worker : workers) worker->stop();
  }

  asio::awaitable<void> Accept() {
    std::size_t next = 0;
    for (;;) {
      const std::size_t index = next;
      auto& worker = *workers[next];
      next = (next + 1) % workers.size();
      // The new connection belongs to `worker` from the start and stays on its loop.
      auto [error, socket] = co_await acceptor->async_accept(worker, kAwait);
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors and the like: pause rather than spin.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
        continue;
      }
      asio::co_spawn(worker, ServeConnection(std::move(socket), context, connections[index]),
                     LogFailure("Connection"));
    }
  }

  // Ends the process with a failure status: a task it cannot serve without has failed.
  void Fail() {
    exit_status = EXIT_FAILURE;
    counters.stopped = true;
    for (auto& worker : workers) worker->stop();
  }

  std::atomic<int> exit_status{EXIT_SUCCESS};
  DrainCounters counters;
  http::BudgetShare::Pool body_pool;
  ConnectionContext context;
  // Declared before the loops, so that connections still open when the loops are destroyed at
  // exit can leave their lists.
  std::vector<ConnectionList> connections;  // by worker
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::optional<asio::steady_timer> wake;   // on worker 0
  std::optional<asio::signal_set> signals;  // on worker 0
  std::unique_ptr<tcp::acceptor> acceptor;
};

Server::Server(const Settings& settings, const Router& router, Refusals refusals, unsigned workers)
    : impl_(std::make_unique<Impl>(settings, router, std::move(refusals), workers)) {}

Server::~Server() {
  // Frames still pending in a loop are destroyed with it; none may call back into the server.
  if (impl_) impl_->counters.stopped = true;
}

Status Server::Listen(const std::string& port_text) {
  const auto port = ParsePort(port_text);
  if (!port) return Failure{"listen tcp: address " + port_text + ": invalid port"};
  auto acceptor = std::make_unique<tcp::acceptor>(*impl_->workers[0]);
  beast::error_code error;
  // All interfaces: IPv6 with IPv4 mapped where the machine has IPv6, IPv4 alone otherwise.
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(asio::ip::v6_only(false), error);
  if (error) {
    error.clear();
    acceptor = std::make_unique<tcp::acceptor>(*impl_->workers[0]);
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor->open(endpoint.protocol(), error);
  }
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return Failure{"listen tcp :" + port_text + ": " + error.message()};
  impl_->acceptor = std::move(acceptor);
  return Ok();
}

unsigned short Server::port() const { return impl_->acceptor->local_endpoint().port(); }

int Server::Run() {
  const auto fail = [impl = impl_.get()] { impl->Fail(); };
  asio::co_spawn(*impl_->workers[0], impl_->Accept(), StopOnFailure("Accepting connections", fail));
  impl_->signals->async_wait([this, fail](boost::system::error_code error, int) {
    if (!error) {
      asio::co_spawn(*impl_->workers[0], impl_->Drain(), StopOnFailure("The shutdown drain", fail));
    }
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->workers.size(); ++i) {
    auto* worker = impl_->workers[i].get();
    threads.emplace_back([worker] {
      auto guard = asio::make_work_guard(*worker);
      worker->run();
    });
  }
  {
    auto guard = asio::make_work_guard(*impl_->workers[0]);
    impl_->workers[0]->run();
  }
  for (auto& thread : threads) thread.join();
  return impl_->exit_status;
}

}  // namespace gw::service
