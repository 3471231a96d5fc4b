/*
 * Holds one process-wide logger that writes to stderr, created on first use, with two line layouts
 * to switch between; Escape keeps control characters in outside text from breaking a log line.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>

namespace gw::log {
namespace {

std::shared_ptr<spdlog::logger> MakeLogger() {
  // The stderr sink writes and flushes each line whole under its own lock.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("gateway", std::move(sink));
  // Anything below info is dropped, and each line that passes is flushed at once.
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = MakeLogger();
    made->set_pattern("%Y/%m/%d %H:%M:%S %v");
    return made;
  }();
  return *logger;
}

void UseBootLayout() { Logger().set_pattern("%Y/%m/%d %H:%M:%S %v"); }

// %s and %# are the source file and line, filled in when the log call passes them.
void UseFullLayout() { Logger().set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v"); }

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up pass through, so UTF-8 text stays readable; 0x1b becomes \x1b.
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace gw::log
