// What replies take from outside the upstream's answer: the wall clock, numbers for ids that are
// never the same twice, and random padding text. Handlers pass the system's (SystemSources() in
// runtime/ids.h); tests pass fixed ones, so that a reply is the same on every run.
#pragma once

#include <array>
#include <cstdint>

namespace gw {

// 16 characters of a URL-safe alphabet.
using ObfuscationText = std::array<char, 16>;

struct ReplySources {
  std::int64_t (*unix_seconds)() = nullptr;
  std::int64_t (*unix_milliseconds)() = nullptr;
  std::int64_t (*unique_number)() = nullptr;
  ObfuscationText (*random_text)() = nullptr;
};

}  // namespace gw
