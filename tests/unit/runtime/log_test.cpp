#include "runtime/log.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace gw::log {
namespace {

std::string Format(spdlog::formatter& formatter, const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t out;
  formatter.format(message, out);
  return std::string(out.data(), out.size());
}

// The layouts are written by hand for speed; they must keep the bytes of the patterns they replace.
TEST(LineFormatter, WritesWhatThePatternFormatterWrites) {
  struct Layouts {
    Layout layout;
    const char* pattern;
  };
  const spdlog::source_loc here{"src/handlers/chat.cpp", 120, "Chat"};
  const spdlog::source_loc bare{"chat.cpp", 7, "Chat"};
  const spdlog::source_loc none{};
  const auto start = std::chrono::system_clock::from_time_t(1797366666);
  for (const auto& [layout, pattern] : {Layouts{Layout::kBoot, "%Y/%m/%d %H:%M:%S %v"},
                                        Layouts{Layout::kFull, "%Y/%m/%d %H:%M:%S %s:%#: %v"}}) {
    auto ours = NewLineFormatter(layout);
    spdlog::pattern_formatter reference(pattern);
    // The same formatter across seconds, back and forth in time, and a year ahead.
    for (const auto offset : {0, 0, 1, 59, 3600, -86400, 31'536'000}) {
      for (const auto& source : {here, bare, none}) {
        for (const std::string_view text : {"[acct] Stream request start, model=m", ""}) {
          const spdlog::details::log_msg message(start + std::chrono::seconds(offset), source,
                                                 "gateway", spdlog::level::info, text);
          EXPECT_EQ(Format(*ours, message), Format(reference, message))
              << pattern << " at +" << offset << "s";
        }
      }
    }
    auto copy = ours->clone();
    const spdlog::details::log_msg message(start, here, "gateway", spdlog::level::info, "copy");
    EXPECT_EQ(Format(*copy, message), Format(reference, message));
  }
}

TEST(Escape, KeepsOneCallOneLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/v1/chat/completions?x=é", "/v1/chat/completions?x=é"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string_view("\0x\x1b[31m\x7f", 8), "\\x00x\\x1b[31m\\x7f"},
      {"plain then\n", "plain then\\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Escape(text), expected) << expected;
}

TEST(Escape, CutsLongTextAtACharacterAndSaysSo) {
  // "é" is two bytes: placed so that the limit falls inside it.
  std::string text(kMaxText - 1, 'a');
  text += "\xC3\xA9";
  text += std::string(100, 'b');
  const std::string escaped = Escape(text);
  EXPECT_EQ(escaped, std::string(kMaxText - 1, 'a') + " [cut: " + std::to_string(text.size()) +
                         " bytes in all]");
  EXPECT_EQ(Escape(std::string(kMaxText, 'a')), std::string(kMaxText, 'a'));
}

}  // namespace
}  // namespace gw::log
