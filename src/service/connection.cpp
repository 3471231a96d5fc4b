#include "service/connection.h"

#include <boost/url/parse.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "core/text.h"
#include "http/redirect.h"
#include "metrics/metrics.h"
#include "runtime/log.h"
#include "service/lifecycle.h"

namespace gw::service {

using tcp = asio::ip::tcp;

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

ClientReads::ClientReads(tcp::socket& stream) : shared_(std::make_shared<Shared>(stream)) {}

void ClientReads::Start(std::size_t size) {
  auto waiter = std::make_shared<Waiter>();
  shared_->reading = true;
  shared_->waiter = waiter.get();
  shared_->stream.async_read_some(
      shared_->buffer.prepare(size),
      [shared = shared_, waiter](beast::error_code error, std::size_t read) {
        shared->reading = false;
        shared->waiter = nullptr;
        if (!error) shared->buffer.commit(read);
        if (waiter->resume) {
          const auto resume = std::move(waiter->resume);
          (*resume)(error);
          return;
        }
        shared->ended = error;
        if (error && shared->on_gone) {
          const auto on_gone = std::move(shared->on_gone);
          on_gone();
        }
      });
}

asio::awaitable<beast::error_code> ClientReads::Next() {
  if (shared_->ended) {
    const beast::error_code error = *shared_->ended;
    shared_->ended.reset();
    co_return error;
  }
  if (!shared_->reading) Start(4096);
  // The read's handler resumes the connection directly: no round of the event loop in between.
  const auto wait_for_read = [waiter = shared_->waiter](auto resume) {
    using Handler = decltype(resume);
    waiter->resume = std::make_unique<Waiter::ResumeWith<Handler>>(std::move(resume));
  };
  auto [error] = co_await asio::async_initiate<decltype(kAwait), void(beast::error_code)>(
      wait_for_read, kAwait);
  co_return error;
}

void ClientReads::Watch(std::function<void()> on_gone) {
  shared_->on_gone = std::move(on_gone);
  // A watch needs only to see the end of the connection; the next request, if it comes first,
  // rarely needs more than this, and the rest is read when the connection parses it.
  constexpr std::size_t kWatchRead = 512;
  if (!pending() && shared_->buffer.size() == 0) Start(kWatchRead);
}

namespace {

// What a request body costs until the upstream has it, in copies of the body: the body (its
// parsed records and conversion move its large strings rather than copy them) and the upstream's
// request. Measured: 16 requests of 27 MiB at once peak at 1.4 times their bodies.
constexpr std::int64_t kRequestWorkingCopies = 2;

constexpr std::size_t kHeaderLimit = 64 * 1024;

// A plain answer for requests that never reach the router; the connection closes after it.
asio::awaitable<void> RefuseRaw(tcp::socket& stream, ConnectionDeadline& deadline, int status,
                                std::string_view text) {
  bhttp::response<bhttp::string_body> reply;
  SetStatus(reply, status);
  reply.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply.set(bhttp::field::connection, "close");
  reply.body() = std::to_string(status) + " " + std::string(text);
  reply.prepare_payload();
  deadline.ExpiresAfter(std::chrono::seconds(5));
  co_await bhttp::async_write(stream, reply, kAwait);
}

asio::awaitable<void> Redirect(tcp::socket& stream, ConnectionDeadline& deadline,
                               const http::Request& request, const std::string& location,
                               unsigned version, bool keep_alive,
                               std::chrono::milliseconds send_timeout) {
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
  deadline.ExpiresAfter(send_timeout);  // a small reply: all of it within the send timeout
  co_await bhttp::async_write(stream, reply, kAwait);
  deadline.ExpiresNever();
}

// Counts a request in flight for the drain, however its handler ends.
class InFlight {
 public:
  explicit InFlight(DrainCounters& counters) : counters_(counters) { ++counters_.in_flight; }
  ~InFlight() {
    if (--counters_.in_flight == 0 && IsDraining() && !counters_.stopped) counters_.on_idle();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  DrainCounters& counters_;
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

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Gives the parser what the buffer holds, up to the end of the header, or of the body (`whole`).
// Beast's reads do this first too, but complete through a round of the event loop even when they
// needed no I/O; a request that came in one piece, nearly every one, is parsed here without one.
beast::error_code ParseBuffered(beast::flat_buffer& buffer, RequestParser& parser, bool whole) {
  beast::error_code error;
  while (buffer.size() > 0 && !(whole ? parser.is_done() : parser.is_header_done())) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == bhttp::error::need_more) return {};
    if (error || used == 0) break;
  }
  return error;
}

// kFailed: the connection cannot be used (closed, or too slow: as for a late header, the client
// is disconnected without an answer).
enum class BodyOutcome { kRead, kTooLarge, kOverBudget, kFailed };

asio::awaitable<BodyOutcome> ReadBody(tcp::socket& stream, ConnectionDeadline& deadline,
                                      beast::flat_buffer& buffer, RequestParser& parser,
                                      const Settings& settings, http::BudgetShare& share) {
  const auto limit = static_cast<std::uint64_t>(settings.max_request_body_bytes);
  if (parser.content_length() && *parser.content_length() > limit) co_return BodyOutcome::kTooLarge;
  // A declared length is counted whole before any of it is read; a chunked body as it grows.
  if (parser.content_length() &&
      !share.GrowTo(static_cast<std::int64_t>(*parser.content_length()))) {
    co_return BodyOutcome::kOverBudget;
  }
  const auto expect = parser.get()[bhttp::field::expect];
  if (!parser.is_done() && beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    deadline.ExpiresAfter(settings.client_header_timeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
    if (error) co_return BodyOutcome::kFailed;
  }
  // What came with the header, usually the whole body.
  if (ParseBuffered(buffer, parser, true)) co_return BodyOutcome::kFailed;
  const std::size_t buffered = parser.get().body().size();
  if (buffered > limit) co_return BodyOutcome::kTooLarge;
  if (!share.GrowTo(static_cast<std::int64_t>(buffered))) co_return BodyOutcome::kOverBudget;
  // The header limit applies between two reads, so a slow but steady upload is fine; the body
  // limit to the whole body, so a trickle of a byte now and then still ends.
  const auto body_deadline = std::chrono::steady_clock::now() + settings.client_body_timeout;
  while (!parser.is_done()) {
    const auto between_reads = std::chrono::steady_clock::now() + settings.client_header_timeout;
    deadline.ExpiresAt(std::min(body_deadline, between_reads));
    auto [error, read] = co_await bhttp::async_read_some(stream, buffer, parser, kAwait);
    if (error) co_return BodyOutcome::kFailed;
    const std::size_t size = parser.get().body().size();
    if (size > limit) co_return BodyOutcome::kTooLarge;
    if (!share.GrowTo(static_cast<std::int64_t>(size))) co_return BodyOutcome::kOverBudget;
  }
  // The request stays counted until the upstream has it: the body, what parsing and conversion
  // make of it, and the upstream's copy.
  const auto body_bytes = static_cast<std::int64_t>(parser.get().body().size());
  if (!share.GrowTo(body_bytes * kRequestWorkingCopies)) co_return BodyOutcome::kOverBudget;
  co_return BodyOutcome::kRead;
}

asio::awaitable<void> Serve(tcp::socket& stream, const ConnectionContext& shared,
                            ConnectionList& connections) {
  const Settings& settings = shared.settings;
  ConnectionDeadline deadline(stream);
  Connection connection;
  connection.stream = &stream;
  connections.push_back(connection);  // and out again when it ends
  ClientReads reads(stream);
  beast::flat_buffer& buffer = reads.buffer();
  bool first_request = true;
  for (;;) {
    // Wait for the next request: the idle limit applies between requests, the header limit to
    // the first one and to reading any request's header. The read may have begun as the last
    // reply's client watch.
    if (buffer.size() == 0 || reads.pending()) {
      deadline.ExpiresAfter(first_request ? settings.client_header_timeout
                                          : settings.client_idle_timeout);
      const beast::error_code error = co_await reads.Next();
      if (error) co_return;
    }
    first_request = false;

    // Everything the handler needs is copied out of the parser, which goes before the handler
    // runs: a stream can last minutes.
    std::optional<RequestParser> parsing(std::in_place);
    auto& parser = *parsing;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked against our own limit as it arrives
    deadline.ExpiresAfter(settings.client_header_timeout);
    beast::error_code header_error = ParseBuffered(buffer, parser, false);
    if (!header_error && !parser.is_header_done()) {
      auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
      header_error = read_error;
    }
    if (header_error == bhttp::error::header_limit) {
      co_await RefuseRaw(stream, deadline, 431, "Request Header Fields Too Large");
      co_return;
    }
    if (header_error == bhttp::error::end_of_stream || deadline.passed() ||
        header_error == asio::error::eof || header_error == asio::error::connection_reset) {
      co_return;
    }
    if (header_error || UnsupportedFraming(parser.get())) {
      co_await RefuseRaw(stream, deadline, 400, "Bad Request");
      co_return;
    }

    const auto& head = parser.get();
    http::Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const auto url = boost::urls::parse_origin_form(head.target());
    if (!url) {
      co_await RefuseRaw(stream, deadline, 400, "Bad Request");
      co_return;
    }
    request.path = url->path();
    if (url->has_query()) request.query = std::string(url->encoded_query());
    for (const auto& field : head) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    request.body_share = http::BudgetShare(shared.body_pool);
    const BodyOutcome body =
        co_await ReadBody(stream, deadline, buffer, parser, settings, request.body_share);
    if (body == BodyOutcome::kFailed) co_return;
    // The request is read: its limits are done with. A reply lasts as long as its upstream keeps
    // it alive; only each send to the client has a deadline of its own from here.
    deadline.ExpiresNever();
    const bool refused = body == BodyOutcome::kTooLarge || body == BodyOutcome::kOverBudget;
    if (refused) keep_alive = false;  // the rest of the body is never read
    if (refused) request.body_share.Release();
    request.body = refused ? std::string() : std::move(parser.get().body());
    parsing.reset();  // `parser`, `head` and `url` are not used past this point

    if (auto target = shared.router.TrailingSlashTarget(request.method, request.path)) {
      if (!request.query.empty()) *target += "?" + request.query;
      co_await Redirect(stream, deadline, request, *target, version, keep_alive,
                        settings.client_send_timeout);
      if (!keep_alive) break;
      continue;
    }

    if (IsDraining()) keep_alive = false;  // clients move on to other instances
    // A stream can last minutes; its connection's read buffer is not needed meanwhile.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    ConnectionSink sink(stream, deadline, reads, version, keep_alive, request.method == "HEAD",
                        settings.client_send_timeout);
    const RouteMatch route = shared.router.Resolve(request.method, request.path);
    const Handler& handler = body == BodyOutcome::kTooLarge     ? shared.refusals.too_large
                             : body == BodyOutcome::kOverBudget ? shared.refusals.busy
                                                                : *route.handler;
    const auto started = std::chrono::steady_clock::now();
    http::Exchange exchange(std::move(request), sink);
    exchange.set_logged(route.logged);
    exchange.set_error_shape(route.errors);
    std::exception_ptr fault;
    {
      const InFlight in_flight(shared.counters);
      connection.exchange = &exchange;
      try {
        co_await handler(exchange);
        if (!exchange.reply_started()) co_await exchange.Reply(200, "", "");
        // Counted before the request stops counting as in flight, which may end the drain.
        if (IsDraining() && !exchange.cut()) ++shared.counters.completed;
      } catch (...) {
        // Faults are caught by the recovery step; one outside it still ends only this connection.
        fault = std::current_exception();
      }
      connection.exchange = nullptr;
    }
    sink.StopWatching();
    if (fault) std::rethrow_exception(fault);
    metrics::RequestServed(route.label, exchange.status(),
                           std::chrono::steady_clock::now() - started);
    if (exchange.client_gone() || exchange.broken()) metrics::ClientDisconnected();
    if (exchange.client_gone()) break;
    // A stream whose end was never written must not look complete: close without the last chunk.
    if (exchange.stream_open() || exchange.broken() || !keep_alive) break;
    // A reply that began before shutdown promised keep-alive; closing now, right after it, leaves a
    // balancer no idle connection to send its next request on when the process ends.
    if (IsDraining()) break;
  }
  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const ConnectionContext& context,
                                      ConnectionList& connections) {
  try {
    socket.set_option(tcp::no_delay(true));
    // Writes are tried at once before they wait (ConnectionSink::Write), which needs a socket that
    // never blocks; Asio would make it non-blocking at its first wait anyway.
    socket.non_blocking(true);
    co_await Serve(socket, context, connections);
  } catch (const std::exception& error) {
    // Faults inside handlers are caught by the recovery step; this is the server's own last line.
    GW_LOG("connection closed after an unexpected fault: {}", log::Escape(error.what()));
  }
}

}  // namespace gw::service
