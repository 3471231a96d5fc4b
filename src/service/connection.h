// One client connection, served to its end on the worker it was accepted for: each request's
// header and body are read within their limits, the request goes through the router to a handler
// that writes to an exchange over the connection, and the connection stays open for the next
// request or closes.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "http/exchange.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "service/deadline.h"
#include "service/router.h"
#include "service/supervise.h"

namespace gw::service {

// Requests counted across workers for the drain.
struct DrainCounters {
  std::atomic<int> in_flight{0};
  std::atomic<int> completed{0};
  std::atomic<int> cut{0};
  // Runs, on the worker that ends it, after the last request in flight while the process drains;
  // never once the loops have stopped (`stopped`): frames destroyed with a loop end no request.
  std::function<void()> on_idle;
  std::atomic<bool> stopped{false};
};

// A connection in its worker's list while it is served, for shutdown; it leaves the list when it
// ends. Touched only on that worker's thread.
struct Connection
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  http::Exchange* exchange = nullptr;              // while a handler runs
  boost::asio::ip::tcp::socket* stream = nullptr;  // closed by the drain when a cut request lingers
};
using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// What every connection of the process shares.
struct ConnectionContext {
  const Settings& settings;
  const Router& router;
  Refusals refusals;
  DrainCounters& counters;
  http::BudgetShare::Pool& body_pool;
};

// Serves the connection until the client leaves, a limit ends it, or it is not kept alive.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const ConnectionContext& context,
                                             ConnectionList& connections);

// Sets the status, with a reason phrase also for codes Beast has none for.
template <class Message>
void SetStatus(Message& message, int status) {
  message.result(static_cast<unsigned>(status));
  if (message.reason() == "<unknown-status>") {
    message.reason("status code " + std::to_string(status));
  }
}
// A reply's status line and header fields as Beast's header writer spells them (the bytes its
// stream output would give, without building a stream and its locale for every reply).
std::string HeadText(const boost::beast::http::response<boost::beast::http::empty_body>& reply);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The reads on a client connection. Between requests the connection waits on a read for the next
// one; while a reply runs, the same read watches the client: it ends in an error when the client
// closes or resets the connection (then `on_gone` runs), or with the first bytes of a request sent
// early, kept for the connection. One read serves both, so a watch costs no system call of its
// own, and the connection never waits for a watch to end before its next read.
class ClientReads {
 public:
  explicit ClientReads(asio::ip::tcp::socket& stream);
  ClientReads(const ClientReads&) = delete;
  ClientReads& operator=(const ClientReads&) = delete;

  // What has been read and not yet parsed.
  beast::flat_buffer& buffer() { return shared_->buffer; }
  // A read was started and the connection has not taken its outcome: the buffer is not to be
  // touched before Next.
  bool pending() const { return shared_->reading || shared_->ended.has_value(); }
  // The outcome of the read in progress, or of a new one: an error, or bytes added to buffer().
  asio::awaitable<beast::error_code> Next();
  // Watches the client until StopWatching. Nothing is read while a request's bytes are still
  // buffered (it was sent early): its client is noticed leaving when a write fails.
  void Watch(std::function<void()> on_gone);
  void StopWatching() { shared_->on_gone = nullptr; }

 private:
  // The connection waiting for the read in progress; owned by that read alone, so a loop
  // destroyed with the read pending destroys the waiting connection too.
  struct Waiter {
    struct Resume {
      virtual ~Resume() = default;
      virtual void operator()(beast::error_code error) = 0;
    };
    template <class Handler>
    struct ResumeWith final : Resume {
      explicit ResumeWith(Handler handler) : handler(std::move(handler)) {}
      void operator()(beast::error_code error) override { std::move(handler)(error); }
      Handler handler;
    };
    std::unique_ptr<Resume> resume;
  };
  // Shared with the read in progress, which reads into its buffer.
  struct Shared {
    explicit Shared(asio::ip::tcp::socket& stream) : stream(stream) {}
    asio::ip::tcp::socket& stream;
    beast::flat_buffer buffer;
    bool reading = false;
    std::optional<beast::error_code> ended;  // a read that ended while nobody waited
    std::function<void()> on_gone;
    Waiter* waiter = nullptr;  // of the read in progress
  };
  void Start(std::size_t size);

  std::shared_ptr<Shared> shared_;
};

// The client side of the exchanges on one connection: whole replies, and chunked streams whose
// head goes out with the first frame.
class ConnectionSink final : public http::ReplySink {
 public:
  // `send_timeout`: a write that makes no progress for this long closes the connection.
  ConnectionSink(asio::ip::tcp::socket& stream, ConnectionDeadline& deadline, ClientReads& reads,
                 unsigned version, bool keep_alive, bool head_only,
                 std::chrono::steady_clock::duration send_timeout)
      : stream_(stream),
        deadline_(deadline),
        reads_(reads),
        version_(version),
        keep_alive_(keep_alive),
        head_only_(head_only),
        send_timeout_(send_timeout) {}
  ~ConnectionSink() override { StopWatching(); }
  ConnectionSink(const ConnectionSink&) = delete;
  ConnectionSink& operator=(const ConnectionSink&) = delete;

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
    co_return co_await Write(buffers);
  }

  // The head of a chunked reply goes out with the first frame, in the same write.
  asio::awaitable<std::error_code> SendHead(int status, const http::Fields& headers) override {
    bhttp::response<bhttp::empty_body> reply;
    reply.version(version_);
    SetStatus(reply, status);
    for (const auto& field : headers.all()) reply.insert(field.name, field.value);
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

  void WatchClient(std::function<void()> on_gone) override { reads_.Watch(std::move(on_gone)); }

  // Ends the watch before the connection reads its next request, or goes.
  void StopWatching() { reads_.StopWatching(); }

 private:
  // Every piece the client takes pushes the deadline on: only a client that takes nothing for the
  // whole send timeout is cut. Its socket is closed, which also ends the watch, and so the
  // request's upstream call, as for a client that left.
  template <class Buffers>
  asio::awaitable<std::error_code> Write(const Buffers& buffers) {
    // Asio completes even a write that went out at once through a round of the event loop (an
    // epoll_wait more per frame); most frames fit in the socket's send buffer, so they are tried
    // here first, and only what is left waits.
    beast::error_code error;
    const std::size_t written = stream_.write_some(buffers, error);
    if (!error && written == beast::buffer_bytes(buffers)) {
      pending_head_.clear();
      co_return std::error_code{};
    }
    if (error && error != asio::error::would_block) {
      pending_head_.clear();
      co_return error;
    }
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    deadline_.ExpiresAfter(send_timeout_);
    const auto push_deadline = [this](const beast::error_code& failed, std::size_t) -> std::size_t {
      if (failed) return 0;
      deadline_.ExpiresAfter(send_timeout_);
      return 64 * 1024;
    };
    auto [write_error, rest_written] =
        co_await asio::async_write(stream_, rest, push_deadline, kAwait);
    deadline_.ExpiresNever();
    pending_head_.clear();
    if (write_error && deadline_.passed()) {
      GW_LOG("Client stopped reading: nothing taken for {}, connection closed",
             FormatDuration(send_timeout_));
      const beast::error_code timed_out = beast::error::timeout;
      co_return timed_out;
    }
    co_return write_error;
  }

  asio::ip::tcp::socket& stream_;
  ConnectionDeadline& deadline_;
  ClientReads& reads_;
  unsigned version_;
  bool keep_alive_;
  bool head_only_;
  std::chrono::steady_clock::duration send_timeout_;
  std::string pending_head_;
};

}  // namespace gw::service
