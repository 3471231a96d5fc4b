#include "core/duration.h"

#include <cstdint>

namespace gw {
namespace {

// Fills a buffer from its end, as the text is produced from the smallest unit up.
class Backwards {
 public:
  void Put(char c) { buffer_[--start_] = c; }
  void Put(std::string_view text) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) Put(*it);
  }
  void PutInteger(std::uint64_t value) {
    do {
      Put(static_cast<char>('0' + value % 10));
      value /= 10;
    } while (value != 0);
  }
  // Puts the `precision` low digits of `value` as a fraction, trailing zeros dropped and no point
  // when they are all zero; returns the value without those digits.
  std::uint64_t PutFraction(std::uint64_t value, int precision) {
    bool significant = false;
    for (int i = 0; i < precision; ++i) {
      const auto digit = static_cast<char>('0' + value % 10);
      significant = significant || digit != '0';
      if (significant) Put(digit);
      value /= 10;
    }
    if (significant) Put('.');
    return value;
  }
  std::string Text() const { return std::string(buffer_ + start_, sizeof buffer_ - start_); }

 private:
  char buffer_[40];
  std::size_t start_ = sizeof buffer_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Unsigned negation keeps the minimum value exact.
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);

  Backwards out;
  if (magnitude < 1'000'000'000) {
    int precision = 0;
    if (magnitude < 1'000) {
      out.Put("ns");
    } else if (magnitude < 1'000'000) {
      out.Put("\u00b5s");
      precision = 3;
    } else {
      out.Put("ms");
      precision = 6;
    }
    out.PutInteger(out.PutFraction(magnitude, precision));
  } else {
    out.Put('s');
    magnitude = out.PutFraction(magnitude, 9);
    out.PutInteger(magnitude % 60);
    magnitude /= 60;
    if (magnitude > 0) {
      out.Put('m');
      out.PutInteger(magnitude % 60);
      magnitude /= 60;
      if (magnitude > 0) {
        out.Put('h');
        out.PutInteger(magnitude);
      }
    }
  }
  if (negative) out.Put('-');
  return out.Text();
}

}  // namespace gw
