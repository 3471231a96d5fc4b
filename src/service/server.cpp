#include "service/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "http/redirect.h"
#include "metrics/metrics.h"
#include "service/lifecycle.h"

namespace gw::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

template <class Message>
void SetStatus(Message& message, int status) {
  message.result(static_cast<unsigned>(status));
  // Beast has no reason phrase for codes such as 499; say what the code is instead.
  if (message.reason() == "<unknown-status>")
    message.reason("status code " + std::to_string(status));
}

// A reply's status line and header fields as Beast's header writer spells them (the bytes its
// stream output would give, without building a stream and its locale for every reply).
std::string HeadText(const bhttp::response<bhttp::empty_body>& reply) {
  bhttp::fields::writer writer(reply, reply.version(), reply.result_int());
  const auto buffers = writer.get();
  std::string text;
  text.reserve(beast::buffer_bytes(buffers));
  for (const auto buffer : beast::buffers_range_ref(buffers)) {
    text.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  return text;
}

class ConnectionSink final : public http::ReplySink {
 public:
  ConnectionSink(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version,
                 bool keep_alive, bool head_only)
      : stream_(stream),
        buffer_(buffer),
        version_(version),
        keep_alive_(keep_alive),
        head_only_(head_only),
        watch_done_(stream.get_executor(), asio::steady_timer::time_point::max()) {}

  // The head is written by Beast's own header writer; head and body then go out in one gather
  // write, which costs far less than Beast's serializer for a reply held whole.
  asio::awaitable<std::error_code> SendWhole(int status, const http::Fields& headers,
                                             std::string body) override {
    bhttp::response<bhttp::empty_body> reply;
    reply.version(version_);
    SetStatus(reply, status);
    for (const auto& field : headers.all()) reply.insert(field.name, field.value);
    reply.keep_alive(keep_alive_);
    // These statuses carry no body, and HEAD is answered with the head a GET would get.
    const bool bodiless = status == 204 || status == 304;
    if (!bodiless) reply.content_length(body.size());
    if (bodiless || head_only_) body.clear();
    const std::string head_text = HeadText(reply);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_text), asio::buffer(body)};
    co_return co_await Write(buffers);  // replies are never cut by the client timeouts
  }

  // The head of a chunked reply goes out with the first frame, in the same write.
  asio::awaitable<std::error_code> SendHead(int status, const http::Fields& headers) override {
    bhttp::response<bhttp::empty_body> reply;
    reply.version(version_);
    SetStatus(reply, status);
    for (const auto& field : headers.all()) reply.insert(field.name, field.value);
    // A stream says so when the connection stays open after it; the connection, not the handler,
    // decides that.
    if (keep_alive_) reply.set(bhttp::field::connection, "keep-alive");
    reply.keep_alive(keep_alive_);
    reply.chunked(true);
    pending_head_ = HeadText(reply);
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> SendChunk(std::string_view data) override {
    if (data.empty()) co_return std::error_code{};  // an empty chunk would end the body
    char size[20];
    const int size_length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::array<asio::const_buffer, 4> buffers = {
        asio::buffer(pending_head_), asio::buffer(size, static_cast<std::size_t>(size_length)),
        asio::buffer(data), asio::buffer("\r\n", 2)};
    co_return co_await Write(buffers);
  }

  asio::awaitable<std::error_code> SendEnd(std::string_view last_frame) override {
    char size[20];
    const int size_length =
        last_frame.empty() ? 0 : std::snprintf(size, sizeof size, "%zx\r\n", last_frame.size());
    const std::array<asio::const_buffer, 5> buffers = {
        asio::buffer(pending_head_), asio::buffer(size, static_cast<std::size_t>(size_length)),
        asio::buffer(last_frame), asio::buffer("\r\n", last_frame.empty() ? 0 : 2),
        asio::buffer("0\r\n\r\n", 5)};
    co_return co_await Write(buffers);
  }

  void WatchClient(std::function<void()> on_gone) override {
    if (watching_) return;
    watching_ = true;
    asio::co_spawn(stream_.get_executor(), Watch(std::move(on_gone)), asio::detached);
  }

  // Ends the watch before the connection reads its next request.
  asio::awaitable<void> StopWatching() {
    if (!watching_) co_return;
    stopping_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    while (watching_) co_await watch_done_.async_wait(kAwait);
  }

 private:
  template <class Buffers>
  asio::awaitable<std::error_code> Write(const Buffers& buffers) {
    stream_.expires_never();
    auto [error, written] = co_await asio::async_write(stream_.socket(), buffers, kAwait);
    pending_head_.clear();
    co_return error;
  }

  // A read on the idle side of the connection: it ends when the client closes or resets it. Bytes
  // of a pipelined next request are kept for the connection (and the watch ends there).
  asio::awaitable<void> Watch(std::function<void()> on_gone) {
    auto [error, read] = co_await stream_.socket().async_read_some(buffer_.prepare(512), kAwait);
    if (!error) buffer_.commit(read);
    watching_ = false;
    watch_done_.cancel();
    if (error && !stopping_) on_gone();
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  unsigned version_;
  bool keep_alive_;
  bool head_only_;
  std::string pending_head_;
  bool watching_ = false;
  bool stopping_ = false;
  asio::steady_timer watch_done_;
};

// A plain answer for requests that never reach the router; the connection closes after it.
asio::awaitable<void> RefuseRaw(beast::tcp_stream& stream, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> reply;
  SetStatus(reply, status);
  reply.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply.set(bhttp::field::connection, "close");
  reply.body() = std::to_string(status) + " " + std::string(text);
  reply.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  co_await bhttp::async_write(stream, reply, kAwait);
}

asio::awaitable<void> Redirect(beast::tcp_stream& stream, const http::Request& request,
                               const std::string& location, unsigned version, bool keep_alive) {
  const bool get = request.method == "GET";
  bhttp::response<bhttp::string_body> reply;
  reply.version(version);
  SetStatus(reply, get ? 301 : 307);
  reply.set(bhttp::field::location, location);
  if (get || request.method == "HEAD")
    reply.set(bhttp::field::content_type, "text/html; charset=utf-8");
  if (get) reply.body() = http::RedirectBody(location, "Moved Permanently");
  reply.keep_alive(keep_alive);
  reply.prepare_payload();
  stream.expires_never();
  co_await bhttp::async_write(stream, reply, kAwait);
}

std::atomic<bool> g_draining{false};

// The connections a worker serves, for shutdown. Touched only on that worker's thread.
struct Connection {
  beast::tcp_stream* stream = nullptr;
  http::Exchange* exchange = nullptr;  // while a handler runs
};

struct WorkerState {
  std::list<Connection*> connections;
};

// Requests counted across workers while the process drains.
struct DrainCounters {
  std::atomic<int> in_flight{0};
  std::atomic<int> completed{0};
  std::atomic<int> cut{0};
};

struct Shared {
  const Settings& settings;
  const Router& router;
  Server::Refusals refusals;
  std::vector<WorkerState>* workers = nullptr;
  DrainCounters* counters = nullptr;
  http::BudgetShare::Pool* body_pool = nullptr;
};

// Counts a request in flight for the drain, however its handler ends.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count) : count_(count) { ++count_; }
  ~InFlight() { --count_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& count_;
};

// Only a lone "chunked" coding frames a body this server can find the end of. Any other coding
// (gzip, a list that does not end in chunked, an unknown name), a repeated field, or a length
// beside it would leave part of the body to be read as the next request.
template <class Head>
bool UnsupportedFraming(const Head& head) {
  std::size_t codings = 0;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++codings;
    if (!EqualsIgnoreCase(Trim(field.value()), "chunked")) return true;
  }
  return codings > 1 || (codings == 1 && head.count(bhttp::field::content_length) > 0);
}

// Keeps a connection listed with its worker for as long as it is served.
class Listed {
 public:
  Listed(WorkerState& worker, Connection& connection) : worker_(worker), connection_(connection) {
    worker_.connections.push_back(&connection_);
  }
  ~Listed() { worker_.connections.remove(&connection_); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  WorkerState& worker_;
  Connection& connection_;
};

// kFailed: the connection cannot be used (closed, or too slow: as for a late header, the client
// is disconnected without an answer).
enum class BodyOutcome { kRead, kTooLarge, kOverBudget, kFailed };

asio::awaitable<BodyOutcome> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::string_body>& parser,
                                      const Settings& settings, http::BudgetShare& share) {
  const auto limit = static_cast<std::uint64_t>(settings.max_request_body_bytes);
  if (parser.content_length() && *parser.content_length() > limit) co_return BodyOutcome::kTooLarge;
  // A declared length is counted whole before any of it is read; a chunked body as it grows.
  if (parser.content_length() &&
      !share.GrowTo(static_cast<std::int64_t>(*parser.content_length()))) {
    co_return BodyOutcome::kOverBudget;
  }
  if (parser.is_done()) co_return BodyOutcome::kRead;
  const auto expect = parser.get()[bhttp::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(settings.client_header_timeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
    if (error) co_return BodyOutcome::kFailed;
  }
  // The header limit applies between two reads, so a slow but steady upload is fine; the body
  // limit to the whole body, so a trickle of a byte now and then still ends.
  const auto body_deadline = std::chrono::steady_clock::now() + settings.client_body_timeout;
  while (!parser.is_done()) {
    const auto between_reads = std::chrono::steady_clock::now() + settings.client_header_timeout;
    stream.expires_at(std::min(body_deadline, between_reads));
    auto [error, read] = co_await bhttp::async_read_some(stream, buffer, parser, kAwait);
    if (error) co_return BodyOutcome::kFailed;
    const std::size_t size = parser.get().body().size();
    if (size > limit) co_return BodyOutcome::kTooLarge;
    if (!share.GrowTo(static_cast<std::int64_t>(size))) co_return BodyOutcome::kOverBudget;
  }
  co_return BodyOutcome::kRead;
}

asio::awaitable<void> ServeConnection(beast::tcp_stream stream, const Shared& shared,
                                      WorkerState& worker) {
  const Settings& settings = shared.settings;
  Connection connection{&stream, nullptr};
  const Listed listed(worker, connection);
  beast::flat_buffer buffer;
  bool first_request = true;
  for (;;) {
    // Wait for the next request: the idle limit applies between requests, the header limit to
    // the first one and to reading any request's header.
    if (buffer.size() == 0) {
      stream.expires_after(first_request ? settings.client_header_timeout
                                         : settings.client_idle_timeout);
      auto [error, read] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (error) co_return;
      buffer.commit(read);
    }
    first_request = false;

    // Everything the handler needs is copied out of the parser, which goes before the handler
    // runs: a stream can last minutes.
    std::optional<bhttp::request_parser<bhttp::string_body>> parsing(std::in_place);
    auto& parser = *parsing;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked against our own limit as it arrives
    stream.expires_after(settings.client_header_timeout);
    auto [header_error, header_read] =
        co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (header_error == bhttp::error::header_limit) {
      co_await RefuseRaw(stream, 431, "Request Header Fields Too Large");
      co_return;
    }
    if (header_error == bhttp::error::end_of_stream || header_error == beast::error::timeout ||
        header_error == asio::error::eof || header_error == asio::error::connection_reset) {
      co_return;
    }
    if (header_error || UnsupportedFraming(parser.get())) {
      co_await RefuseRaw(stream, 400, "Bad Request");
      co_return;
    }

    const auto& head = parser.get();
    http::Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const auto url = boost::urls::parse_origin_form(head.target());
    if (!url) {
      co_await RefuseRaw(stream, 400, "Bad Request");
      co_return;
    }
    request.path = url->path();
    if (url->has_query()) request.query = std::string(url->encoded_query());
    for (const auto& field : head) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    request.body_share = http::BudgetShare(*shared.body_pool);
    const BodyOutcome body =
        co_await ReadBody(stream, buffer, parser, settings, request.body_share);
    if (body == BodyOutcome::kFailed) co_return;
    const bool refused = body == BodyOutcome::kTooLarge || body == BodyOutcome::kOverBudget;
    if (refused) keep_alive = false;  // the rest of the body is never read
    if (refused) request.body_share.Release();
    request.body = refused ? std::string() : std::move(parser.get().body());
    parsing.reset();  // `parser`, `head` and `url` are not used past this point

    if (auto target = shared.router.TrailingSlashTarget(request.method, request.path)) {
      if (!request.query.empty()) *target += "?" + request.query;
      co_await Redirect(stream, request, *target, version, keep_alive);
      if (!keep_alive) break;
      continue;
    }

    if (g_draining) keep_alive = false;  // clients move on to other instances
    // A stream can last minutes; its connection's read buffer is not needed meanwhile.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    ConnectionSink sink(stream, buffer, version, keep_alive, request.method == "HEAD");
    const RouteMatch route = shared.router.Resolve(request.method, request.path);
    const Handler& handler = body == BodyOutcome::kTooLarge     ? shared.refusals.too_large
                             : body == BodyOutcome::kOverBudget ? shared.refusals.busy
                                                                : *route.handler;
    const auto started = std::chrono::steady_clock::now();
    http::Exchange exchange(std::move(request), sink);
    exchange.set_logged(route.logged);
    std::exception_ptr fault;
    {
      const InFlight in_flight(shared.counters->in_flight);
      connection.exchange = &exchange;
      try {
        co_await handler(exchange);
        if (!exchange.reply_started()) co_await exchange.Reply(200, "", "");
      } catch (...) {
        // Faults are caught by the recovery step; one outside it still ends only this connection,
        // and only once the client watch, which reads through the sink, has ended.
        fault = std::current_exception();
      }
      connection.exchange = nullptr;
    }
    co_await sink.StopWatching();
    if (fault) std::rethrow_exception(fault);
    if (g_draining && !exchange.cut()) ++shared.counters->completed;
    metrics::RequestServed(route.label, exchange.status(),
                           std::chrono::steady_clock::now() - started);
    if (exchange.client_gone() || exchange.broken()) metrics::ClientDisconnected();
    if (exchange.client_gone()) break;
    // A stream whose end was never written must not look complete: close without the last chunk.
    if (exchange.stream_open() || exchange.broken() || !keep_alive) break;
    // A reply that began before shutdown promised keep-alive; closing now, right after it, leaves a
    // balancer no idle connection to send its next request on when the process ends.
    if (g_draining) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> ServeGuarded(tcp::socket socket, const Shared& shared, WorkerState& worker) {
  try {
    socket.set_option(tcp::no_delay(true));
    co_await ServeConnection(beast::tcp_stream(std::move(socket)), shared, worker);
  } catch (const std::exception& error) {
    // Faults inside handlers are caught by the recovery step; this is the server's own last line.
    GW_LOG("connection closed after an unexpected fault: {}", log::Escape(error.what()));
  }
}

std::optional<unsigned short> ParsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Runs `action` on every worker's thread and waits until all have run it.
template <class Action>
asio::awaitable<void> OnEveryWorker(std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                    std::vector<WorkerState>& states, Action action) {
  auto pending = std::make_shared<std::atomic<std::size_t>>(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    asio::post(*contexts[i], [&state = states[i], action, pending] {
      action(state);
      --*pending;
    });
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (*pending > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(kAwait);
  }
}

}  // namespace

bool IsDraining() { return g_draining; }
void BeginDraining() { g_draining = true; }

struct Server::Impl {
  // Declared before the loops, so that connections still open when the loops are destroyed at
  // exit can unlist themselves.
  Shared shared;
  std::vector<WorkerState> states;
  DrainCounters counters;
  http::BudgetShare::Pool body_pool;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;

  // Stop accepting, let requests in flight finish within the grace
  // period, then cut the rest through their normal failure paths, and stop.
  asio::awaitable<void> Drain() {
    const auto started = std::chrono::steady_clock::now();
    BeginDraining();
    beast::error_code ignored;
    acceptor->close(ignored);
    // Requests that still arrive on open connections are answered with "Connection: close" (the
    // readiness probe then says 503); the process ends once those in flight are done.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto grace = shared.settings.shutdown_grace;
    while (counters.in_flight > 0 && std::chrono::steady_clock::now() - started < grace) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(kAwait);
    }
    if (counters.in_flight > 0) {
      co_await OnEveryWorker(workers, states, [this](WorkerState& state) {
        for (Connection* connection : state.connections) {
          if (connection->exchange != nullptr && connection->exchange->Cut()) ++counters.cut;
        }
      });
      const auto cut_at = std::chrono::steady_clock::now();
      while (counters.in_flight > 0 &&
             std::chrono::steady_clock::now() - cut_at < std::chrono::seconds(5)) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(kAwait);
      }
    }
    GW_LOG("Shutdown after {}: {} requests drained, {} cut",
           FormatDuration(std::chrono::steady_clock::now() - started), counters.completed.load(),
           counters.cut.load());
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
      asio::co_spawn(worker, ServeGuarded(std::move(socket), shared, states[index]),
                     asio::detached);
    }
  }
};

Server::Server(const Settings& settings, const Router& router, Refusals refusals, unsigned workers)
    : impl_(new Impl{Shared{settings, router, std::move(refusals)}, {}, {}, {}, {}, {}}) {
  impl_->body_pool.limit = settings.request_bodies_max_bytes;
  impl_->shared.body_pool = &impl_->body_pool;
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    impl_->workers.push_back(std::make_unique<asio::io_context>(1));
  }
  impl_->states.resize(impl_->workers.size());
  impl_->shared.workers = &impl_->states;
  impl_->shared.counters = &impl_->counters;
}

Server::~Server() = default;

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

void Server::Run() {
  asio::co_spawn(*impl_->workers[0], impl_->Accept(), asio::detached);
  asio::signal_set signals(*impl_->workers[0], SIGTERM, SIGINT);
  signals.async_wait([this](boost::system::error_code error, int) {
    if (!error) asio::co_spawn(*impl_->workers[0], impl_->Drain(), asio::detached);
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
}

}  // namespace gw::service
