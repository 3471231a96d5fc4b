#include "upstream/connection_gate.h"

#include <algorithm>
#include <utility>

namespace gw::upstream {

bool ConnectionGate::Admit(const std::string& key, Transfer transfer, Clock::time_point now) {
  Origin& origin = origins_[key];
  if (now < origin.ungated_until) {
    ++origin.in_curl;
    return true;
  }
  if (origin.opener != nullptr) {
    if (now - origin.opening_since < kMaxWait) {
      origin.waiting.push_back(transfer);
      ++waiting_;
      return false;
    }
    EndOpening(origin);  // taking too long: all that wait go at the next Release
    origin.release_all = true;
  }
  if (origin.waiting.empty() && !HasRoom(origin)) BeginOpening(origin, transfer, now);
  if (!origin.waiting.empty()) {  // not ahead of those that came first
    origin.waiting.push_back(transfer);
    ++waiting_;
    return false;
  }
  ++origin.in_curl;
  return true;
}

void ConnectionGate::Opened(const std::string& key, Transfer transfer, int socket,
                            Clock::time_point now) {
  Closed(socket);  // a number curl closed without telling us, now reused
  socket_origins_[socket] = key;
  Origin& origin = origins_[key];
  ++origin.connections;
  if (transfer == origin.opener || now < origin.ungated_until) return;
  // Curl opened a connection where the count said there was room: the origin does not multiplex
  // as assumed. Let everything through for a while, as curl alone would.
  if (origin.in_curl <= (origin.connections - 1) * kStreamsPerConnection) {
    origin.ungated_until = now + kUngatedFor;
    if (origin.opener != nullptr) EndOpening(origin);
  } else if (origin.opener == nullptr) {
    BeginOpening(origin, transfer, now);
  }
}

void ConnectionGate::Closed(int socket) {
  const auto found = socket_origins_.find(socket);
  if (found == socket_origins_.end()) return;
  if (const auto origin = origins_.find(found->second); origin != origins_.end()) {
    if (origin->second.connections > 0) --origin->second.connections;
    EraseIfIdle(origin);
  }
  socket_origins_.erase(found);
}

bool ConnectionGate::Left(const std::string& key, Transfer transfer,
                          const std::function<bool(Transfer)>& ready) {
  const auto found = origins_.find(key);
  if (found == origins_.end()) return false;
  Origin& origin = found->second;
  bool was_waiting = false;
  if (const auto at = std::find(origin.waiting.begin(), origin.waiting.end(), transfer);
      at != origin.waiting.end()) {
    origin.waiting.erase(at);
    --waiting_;
    was_waiting = true;
  } else {
    if (origin.in_curl > 0) --origin.in_curl;
    if (origin.opener == transfer) {  // those waiting go at the next Release
      EndOpening(origin);
      origin.release_all = !ready(transfer);
    }
  }
  EraseIfIdle(found);
  return was_waiting;
}

std::vector<ConnectionGate::Transfer> ConnectionGate::Release(
    Clock::time_point now, const std::function<bool(Transfer)>& ready) {
  std::vector<Transfer> released;
  for (auto it = origins_.begin(); it != origins_.end();) {
    Origin& origin = it->second;
    bool all = now < origin.ungated_until || std::exchange(origin.release_all, false);
    if (origin.opener != nullptr) {
      const bool overdue = now - origin.opening_since >= kMaxWait;
      if (overdue || ready(origin.opener)) {
        EndOpening(origin);
        all = all || overdue;
      }
    }
    if (origin.opener == nullptr) ReleaseFrom(origin, now, all, released);
    const auto next = std::next(it);
    EraseIfIdle(it);
    it = next;
  }
  return released;
}

void ConnectionGate::ReleaseFrom(Origin& origin, Clock::time_point now, bool all,
                                 std::vector<Transfer>& out) {
  while (!origin.waiting.empty()) {
    const Transfer next = origin.waiting.front();
    origin.waiting.pop_front();
    --waiting_;
    const bool room = all || HasRoom(origin);
    ++origin.in_curl;
    out.push_back(next);
    if (!room) {  // it opens the next connection; the rest wait for that one
      BeginOpening(origin, next, now);
      return;
    }
  }
}

void ConnectionGate::BeginOpening(Origin& origin, Transfer opener, Clock::time_point now) {
  if (origin.opener == nullptr) ++opening_;
  origin.opener = opener;
  origin.opening_since = now;
}

void ConnectionGate::EndOpening(Origin& origin) {
  if (origin.opener == nullptr) return;
  origin.opener = nullptr;
  --opening_;
}

void ConnectionGate::EraseIfIdle(std::unordered_map<std::string, Origin>::iterator at) {
  const Origin& origin = at->second;
  if (origin.opener == nullptr && origin.waiting.empty() && origin.in_curl == 0 &&
      origin.connections == 0) {
    origins_.erase(at);
  }
}

}  // namespace gw::upstream
