// Sources for replies that give the same values on every run: a fixed clock, ids numbered from 1,
// fixed padding text. Replies made with them can be compared byte for byte.
#pragma once

#include "core/sources.h"

namespace gw::testing {

inline std::int64_t next_unique_number = 1;

inline const ReplySources& FixedSources() {
  static constexpr ReplySources kFixed{
      .unix_seconds = [] { return std::int64_t{1797000000}; },
      .unix_milliseconds = [] { return std::int64_t{1797000000123}; },
      .unique_number = [] { return next_unique_number++; },
      .random_text =
          [] {
            return ObfuscationText{'p', 'a', 'd', 'p', 'a', 'd', 'p', 'a',
                                   'd', 'p', 'a', 'd', 'p', 'a', 'd', 'p'};
          },
  };
  return kFixed;
}

}  // namespace gw::testing
