// A connection's deadline for its reads and writes, held as a time rather than as a timer armed for
// every operation. Beast's stream timeouts arm, and cancel, a timer around each read and write; the
// timer that becomes the loop's earliest costs a timerfd_settime() each time, two or three system
// calls per request. Here moving the deadline is a store: one timer per connection wakes at the
// time it was armed for, and only then looks at the deadline, re-arming for a later one. Only a
// deadline earlier than the armed time re-arms at once (a short header limit after a long idle
// one).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace gw::service {

class ConnectionDeadline {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  // `stream` is closed when the deadline passes, which ends the read or write in progress.
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& stream)
      : state_(std::make_shared<State>(stream)) {}
  ~ConnectionDeadline() {
    state_->stream = nullptr;  // a wake-up already queued finds the connection gone
    state_->timer.cancel();
  }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void ExpiresAfter(std::chrono::steady_clock::duration limit) { ExpiresAt(Clock::now() + limit); }
  void ExpiresAt(Clock::time_point at) {
    state_->deadline = at;
    if (!state_->armed || at < state_->timer.expiry()) Arm(state_, at);
  }
  void ExpiresNever() { state_->deadline = Clock::time_point::max(); }

  // The deadline passed and the connection was closed for it.
  bool passed() const { return state_->passed; }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket& stream)
        : stream(&stream), timer(stream.get_executor()) {}
    boost::asio::ip::tcp::socket* stream;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = false;
    bool passed = false;
  };

  static void Arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->armed = true;
    state->timer.expires_at(at);  // a wait in progress ends with operation_aborted
    state->timer.async_wait([state](boost::system::error_code error) {
      if (error || state->stream == nullptr) return;
      state->armed = false;
      if (state->deadline == Clock::time_point::max()) return;
      if (state->deadline > Clock::now()) {
        Arm(state, state->deadline);
        return;
      }
      state->passed = true;
      boost::system::error_code ignored;
      state->stream->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace gw::service
