// The process-wide logger: whole lines on standard error, "2026/12/15 10:32:39 file.cpp:57: text",
// written in batches a few milliseconds after they are logged.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace gw::log {

enum class Layout {
  kBoot,  // "2026/12/15 10:32:39 text"
  kFull,  // "2026/12/15 10:32:39 file.cpp:57: text"
};
// The formatter of a layout (local time).
std::unique_ptr<spdlog::formatter> NewLineFormatter(Layout layout);

// Before the layout is fixed, lines carry the local date and time only.
void UseBootLayout();
// The layout for the rest of the process: date, time, source file base name and line.
void UseFullLayout();

spdlog::logger& Logger();
// Writes the lines logged so far (they are otherwise written within milliseconds); for text
// written to standard error directly, which must follow them.
void Flush();

// The longest text a log line holds: longer lines, and longer texts given to Escape, are cut there
// and say how long they were, so neither a client nor the upstream can make a log line of any size.
inline constexpr std::size_t kMaxText = 16 * 1024;

// Client-supplied text for a log line: control characters escaped so one call stays one line.
std::string Escape(std::string_view text);

}  // namespace gw::log

#define GW_LOG(...) SPDLOG_LOGGER_CALL(&::gw::log::Logger(), spdlog::level::info, __VA_ARGS__)
