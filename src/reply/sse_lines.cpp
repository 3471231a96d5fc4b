#include "reply/sse_lines.h"

namespace gw {
namespace {

// Length of the white space (as Unicode defines it) at `text`'s start, 0 when there is none.
std::size_t SpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return 1;
  if (text.size() >= 2 && byte == 0xC2 &&
      (static_cast<unsigned char>(text[1]) == 0x85 ||
       static_cast<unsigned char>(text[1]) == 0xA0)) {
    return 2;
  }
  return 0;
}

std::size_t SpaceBefore(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  if (text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 2]) == 0xC2 &&
      (last == 0x85 || last == 0xA0)) {
    return 2;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAt(text)) text.remove_prefix(n);
  while (std::size_t n = SpaceBefore(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

void SseLineReader::Append(std::string_view bytes) {
  // Drop what was handed out already before growing, so the buffer holds about one line.
  if (start_ > 0 && (start_ == buffer_.size() || start_ > 4096)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

SseLineReader::Step SseLineReader::Next(std::string_view& line) {
  const std::string_view pending = std::string_view(buffer_).substr(start_);
  const auto lf = pending.find('\n', scanned_);
  if (lf == std::string_view::npos) {
    scanned_ = pending.size();
    return pending.size() > max_line_ ? Step::kTooLong : Step::kNeedMore;
  }
  if (lf > max_line_) return Step::kTooLong;
  line = pending.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ += lf + 1;
  scanned_ = 0;
  return Step::kLine;
}

std::optional<std::string_view> SseLineReader::Rest() {
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string_view rest = std::string_view(buffer_).substr(start_);
  start_ = buffer_.size();
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

SseLine ClassifyLine(std::string_view line) {
  if (line.starts_with("data: ")) return {SseLine::Kind::kData, TrimSpace(line.substr(6))};
  if (line.starts_with("event:")) return {SseLine::Kind::kEvent, TrimSpace(line.substr(6))};
  if (line.empty()) return {SseLine::Kind::kBlank, {}};
  return {SseLine::Kind::kOther, {}};
}

}  // namespace gw
