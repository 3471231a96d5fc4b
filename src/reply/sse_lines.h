// The upstream's event-stream framing, read incrementally: bytes go in as they arrive, split
// anywhere, and complete lines come out. A line may hold at most 65,535 bytes before its LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw {

// How a line over the limit is reported, in logs and errors.
inline constexpr std::string_view kLineTooLong = "bufio.Scanner: token too long";

class SseLineReader {
 public:
  static constexpr std::size_t kMaxLine = 65535;

  enum class Step { kLine, kNeedMore, kTooLong };

  // Lines of up to `max_line` bytes instead (an upstream whose single events may be larger).
  void LimitLines(std::size_t max_line) { max_line_ = max_line; }

  void Append(std::string_view bytes);
  // The next complete line (without LF, and without a CR right before it). The view is valid
  // until the next call.
  Step Next(std::string_view& line);
  // At the end of the body: the bytes after the last LF, when there are any.
  std::optional<std::string_view> Rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
  std::size_t max_line_ = kMaxLine;
};

// One event-stream line as the readers see it.
struct SseLine {
  enum class Kind { kOther, kData, kEvent, kBlank } kind = Kind::kOther;
  std::string_view value;  // data: the payload, trimmed; event: the event name
};
SseLine ClassifyLine(std::string_view line);

}  // namespace gw
