#include "runtime/ids.h"

#include "runtime/clock.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace gw {

std::int64_t NextUniqueNanos() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = UnixTime<std::chrono::nanoseconds>();
  std::int64_t previous = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
}

namespace {

// Random bytes from the kernel, fetched a few KiB at a time per thread: one delta event each needs
// a few, and a system call for each would cost more than writing the event.
void RandomBytes(unsigned char* out, std::size_t count) {
  thread_local unsigned char pool[4096];
  thread_local std::size_t used = sizeof pool;
  while (count > 0) {
    if (used == sizeof pool) {
      std::size_t filled = 0;
      while (filled < sizeof pool) {
        const ssize_t got = ::getrandom(pool + filled, sizeof pool - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
      }
      used = 0;
    }
    const std::size_t take = std::min(count, sizeof pool - used);
    std::memcpy(out, pool + used, take);
    std::memset(pool + used, 0, take);  // handed out once only
    used += take;
    out += take;
    count -= take;
  }
}

}  // namespace

ObfuscationText RandomObfuscation() {
  unsigned char bytes[12] = {};
  RandomBytes(bytes, sizeof bytes);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  ObfuscationText out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[at++] = kAlphabet[(group >> 18) & 63];
    out[at++] = kAlphabet[(group >> 12) & 63];
    out[at++] = kAlphabet[(group >> 6) & 63];
    out[at++] = kAlphabet[group & 63];
  }
  return out;
}

const ReplySources& SystemSources() {
  static constexpr ReplySources kSystem{
      .unix_seconds = UnixSeconds,
      .unix_milliseconds = UnixMilliseconds,
      .unique_number = NextUniqueNanos,
      .random_text = RandomObfuscation,
  };
  return kSystem;
}

}  // namespace gw
