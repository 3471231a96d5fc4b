// What every stream translator offers the relay that pumps an upstream body through it: opening
// frames, upstream bytes in and client frames out, the normal and the failed ending, the
// upstream's own error text and the usage it reported.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "reply/upstream_reader.h"
#include "wire/chat.h"

namespace gw {

template <class T>
concept StreamTranslator = requires(T& translator, std::string& frames, std::string_view text) {
  translator.Prologue(frames);
  // With `at_end` (the last argument) the body has ended.
  { translator.Feed(text, frames, true) } -> std::same_as<StreamOutcome>;
  translator.Close(frames);
  // A message and an error code.
  translator.Fail(frames, text, text);
  { translator.upstream_error() } -> std::convertible_to<std::string>;
  { translator.usage() } -> std::convertible_to<UsageInfo>;
};

}  // namespace gw
