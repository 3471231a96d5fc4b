// The wall clock as Unix time, for the "created" members of replies and for ids.
#pragma once

#include <chrono>
#include <cstdint>

namespace gw {

template <class Unit>
std::int64_t UnixTime() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline std::int64_t UnixSeconds() { return UnixTime<std::chrono::seconds>(); }
inline std::int64_t UnixMilliseconds() { return UnixTime<std::chrono::milliseconds>(); }

}  // namespace gw
