// Admission of transfers to curl per HTTPS origin, so that a burst shares HTTP/2 connections
// instead of opening one, and paying a TLS handshake, per transfer.
//
// libcurl 7.88 puts a transfer on an HTTP/2 connection that has room. But while a connection is
// still being set up (before ALPN has said it multiplexes), or when all are full, every transfer
// that comes along opens a connection of its own, PIPEWAIT or not. So the gate lets transfers
// through only where they fit:
// - while a connection to the origin is being set up, later transfers wait for it;
// - once it is ready, as many go as the origin's connections have room for
//   (kStreamsPerConnection each; curl is held to the same number), then one more, which opens
//   the next connection while the rest wait for it;
// - an origin that turns out not to multiplex (a transfer opened a connection where there was
//   room: HTTP/1.1, or a server allowing fewer streams) is let through freely for a while;
// - no transfer waits longer than kMaxWait for a connection being set up, and when setting one up
//   fails, all that wait for it go at once (to fail as fast as the first did, or to try anew).
// Pure: the loop tells it what curl did and asks it what to hand curl.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gw::upstream {

class ConnectionGate {
 public:
  using Transfer = const void*;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kStreamsPerConnection = 100;
  static constexpr auto kMaxWait = std::chrono::seconds(2);
  // How long an origin found not to multiplex is let through freely before it is tried again.
  static constexpr auto kUngatedFor = std::chrono::seconds(60);

  // Whether `transfer` goes to curl now; if not, it waits until Release hands it out.
  bool Admit(const std::string& origin, Transfer transfer, Clock::time_point now);
  // Curl opened socket `socket` for a connection of `transfer` (sent earlier to curl).
  void Opened(const std::string& origin, Transfer transfer, int socket, Clock::time_point now);
  // Curl closed a socket.
  void Closed(int socket);
  // `transfer` ended. True when it was still waiting (curl never had it). `ready` (as for Release)
  // is asked only of a transfer that was setting up a connection: whether it got that far.
  bool Left(const std::string& origin, Transfer transfer,
            const std::function<bool(Transfer)>& ready);
  // The waiting transfers that may go to curl now, in order of arrival. `ready` says whether the
  // connection a transfer is setting up is ready (its TLS handshake is done).
  std::vector<Transfer> Release(Clock::time_point now, const std::function<bool(Transfer)>& ready);
  // Whether Release may have something to do: a connection is being set up or transfers wait.
  bool pending() const { return opening_ != 0 || waiting_ != 0; }
  // Transfers waiting over all origins.
  std::size_t waiting() const { return waiting_; }

 private:
  struct Origin {
    Transfer opener = nullptr;  // setting up a new connection
    Clock::time_point opening_since;
    std::deque<Transfer> waiting;
    std::size_t in_curl = 0;
    std::size_t connections = 0;
    Clock::time_point ungated_until;  // found not to multiplex: no gate until then
    // Setting up a connection failed or took too long: the next Release lets all go.
    bool release_all = false;
  };
  bool HasRoom(const Origin& origin) const {
    return origin.in_curl < origin.connections * kStreamsPerConnection;
  }
  void BeginOpening(Origin& origin, Transfer opener, Clock::time_point now);
  void EndOpening(Origin& origin);
  void ReleaseFrom(Origin& origin, Clock::time_point now, bool all, std::vector<Transfer>& out);
  void EraseIfIdle(std::unordered_map<std::string, Origin>::iterator at);

  std::unordered_map<std::string, Origin> origins_;
  std::unordered_map<int, std::string> socket_origins_;
  std::size_t opening_ = 0;  // origins with an opener
  std::size_t waiting_ = 0;
};

}  // namespace gw::upstream
