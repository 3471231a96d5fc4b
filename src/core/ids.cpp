/*
 * Produces a strictly increasing nanosecond stamp, unique within the process even across threads,
 * and a random sixteen-character text from the kernel's generator.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace gw {

std::int64_t NextUniqueNanos() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t previous = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // If the clock stalls or steps back, the stamp moves on by one: last 500 and clock 498 give
    // 501. A failed exchange reloads `previous`, so this must be recomputed in each round.
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
}

std::string RandomObfuscation() {
  unsigned char bytes[12] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(16);
  // Three bytes become four six-bit characters, so 12 bytes fill 16 exactly.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  return out;
}

}  // namespace gw
