// Numbers for response, item and call ids: the nanosecond clock, but never the same number twice
// in this process, so two ids made in the same tick still differ.
#pragma once

#include <cstdint>

#include "core/sources.h"

namespace gw {

std::int64_t NextUniqueNanos();

// 12 random bytes from the system's cryptographic source, URL-safe base64 without padding.
ObfuscationText RandomObfuscation();

// The system's clock, unique numbers and random text.
const ReplySources& SystemSources();

}  // namespace gw
