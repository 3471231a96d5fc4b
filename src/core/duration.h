// Durations in the compact unit form every log line uses: 0s, 999ns, 12.345µs, 1.5ms, 1m0s, 2h0m0s.
#pragma once

#include <chrono>
#include <string>

namespace gw {

std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace gw
