// One request in flight: the parsed request, and the reply a handler writes to it — a whole body,
// or a head followed by frames that each go to the client at once. Write failures (the client went
// away) are collected as errors for the request logger rather than thrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace gw::http {

// Which API's error envelope a route answers with; set from the route before any handler runs,
// so the server's own refusals (body too large, budget, auth) take the route's shape.
enum class ErrorShape { kOpenAI, kAnthropic };

struct Field {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare without regard to ASCII case.
class Fields {
 public:
  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
  }
  const std::vector<Field>& all() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Bytes counted against a budget shared by every worker (request bodies held in memory); they are
// given back when the share is released or destroyed.
class BudgetShare {
 public:
  struct Pool {
    std::atomic<std::int64_t> used{0};
    std::int64_t limit = 0;
  };

  BudgetShare() = default;
  explicit BudgetShare(Pool& pool) : pool_(&pool) {}
  BudgetShare(BudgetShare&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      Release();
      pool_ = std::exchange(other.pool_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~BudgetShare() { Release(); }

  // Holds `total` bytes in all (more than before, or the same); false, holding what it held,
  // when the pool cannot give that many.
  bool GrowTo(std::int64_t total);
  void Release();
  std::int64_t held() const { return held_; }

 private:
  Pool* pool_ = nullptr;
  std::int64_t held_ = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // after '?', as sent
  Fields headers;
  std::string body;
  BudgetShare body_share;  // the body and what is made of it, counted until the upstream has it
};

// The client side of an exchange: implemented over the connection by the server, in memory by
// tests.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual boost::asio::awaitable<std::error_code> SendWhole(int status, const Fields& headers,
                                                            std::string body) = 0;
  virtual boost::asio::awaitable<std::error_code> SendHead(int status, const Fields& headers) = 0;
  virtual boost::asio::awaitable<std::error_code> SendChunk(std::string_view data) = 0;
  // The last frame (may be empty) and the end of the body, in one write.
  virtual boost::asio::awaitable<std::error_code> SendEnd(std::string_view last_frame) = 0;
  // Starts watching the connection; `on_gone` runs if the client disconnects before the reply ends.
  virtual void WatchClient(std::function<void()> on_gone) = 0;
};

class Exchange {
 public:
  Exchange(Request request, ReplySink& sink) : request_(std::move(request)), sink_(sink) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return request_; }
  // Moves the body out once it has been read into records, so a large one is not held twice.
  // The body's bytes stay counted (see request_memory()) after the handler takes them.
  std::string TakeBody() { return std::move(request_.body); }
  // The request's share of the memory budget for request bodies: the body and what is made of it
  // (parsed, converted, downloaded images) until the upstream has the request, when the handler
  // gives it back; it goes back at the latest when the exchange ends.
  BudgetShare& request_memory() { return request_.body_share; }
  void ReleaseRequestMemory() { request_.body_share.Release(); }
  // Headers that go out with whatever reply is written later (CORS sets them early).
  Fields& reply_headers() { return reply_headers_; }

  // Whether the request logger writes a line for this request (the route decides).
  bool logged() const { return logged_; }
  void set_logged(bool logged) { logged_ = logged; }
  ErrorShape error_shape() const { return error_shape_; }
  void set_error_shape(ErrorShape shape) { error_shape_ = shape; }

  // The status written, or 200 while nothing is.
  int status() const { return status_; }
  bool reply_started() const { return reply_started_; }
  // A write failed: the connection is no longer usable.
  bool broken() const { return broken_; }
  // A streamed reply whose end was never written.
  bool stream_open() const { return stream_open_; }

  boost::asio::awaitable<void> Reply(int status, std::string_view content_type, std::string body);
  boost::asio::awaitable<void> ReplyJson(int status, std::string json);
  // A head with no Content-Length (chunked), after which each frame is sent as it is written.
  boost::asio::awaitable<bool> StartStream(int status, std::string_view content_type);
  boost::asio::awaitable<bool> SendFrame(std::string_view frame);
  // Ends the stream; `last_frame` goes out in the same write as the end of the body.
  boost::asio::awaitable<void> EndStream(std::string_view last_frame = {});

  // While the returned guard lives, `callback` runs if the client goes away or shutdown cuts the
  // request (the call it waits for is then abandoned at once); it runs at once if either happened
  // already. Every live hook runs, so a wait nested in another (images fetched while a transfer is
  // open) is ended together with the outer one. A callback must not end another hook's life (it
  // cancels, and the canceled operation completes later on the loop).
  class ClientGoneHook : public boost::intrusive::list_base_hook<
                             boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    ClientGoneHook(Exchange& exchange, std::function<void()> callback)
        : callback_(std::move(callback)) {
      exchange.client_gone_hooks_.push_back(*this);
    }
    ClientGoneHook(const ClientGoneHook&) = delete;
    ClientGoneHook& operator=(const ClientGoneHook&) = delete;

   private:
    friend class Exchange;
    std::function<void()> callback_;
  };
  [[nodiscard]] ClientGoneHook OnClientGone(std::function<void()> callback);
  bool client_gone() const { return client_gone_; }
  // Ends the upstream calls this request waits for through their normal failure path (shutdown).
  // False when nothing was waiting.
  bool Cut();
  bool cut() const { return cut_; }

  void AddError(std::string message) { errors_.push_back(std::move(message)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  bool Record(std::error_code error);

  Request request_;
  ReplySink& sink_;
  Fields reply_headers_;
  std::vector<std::string> errors_;
  int status_ = 200;
  bool reply_started_ = false;
  bool stream_open_ = false;
  bool broken_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  bool cut_ = false;
  bool logged_ = true;
  ErrorShape error_shape_ = ErrorShape::kOpenAI;
  boost::intrusive::list<ClientGoneHook, boost::intrusive::constant_time_size<false>>
      client_gone_hooks_;
};

}  // namespace gw::http
