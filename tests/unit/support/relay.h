// Feeds an upstream body to a stream translator a few bytes at a time and ends the stream as the
// relay would: the frames written, and how reading stopped.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "reply/stream_translator.h"

namespace gw::testing {

template <StreamTranslator Translator>
std::pair<std::string, StreamOutcome> Relay(Translator& translator, std::string_view body,
                                            std::size_t step, std::string_view failure_code) {
  std::string frames;
  translator.Prologue(frames);
  auto outcome = StreamOutcome::kContinue;
  for (std::size_t i = 0; i < body.size() && outcome == StreamOutcome::kContinue; i += step) {
    outcome = translator.Feed(body.substr(i, step), frames, false);
  }
  if (outcome == StreamOutcome::kContinue) outcome = translator.Feed("", frames, true);
  if (outcome == StreamOutcome::kEnded) {
    translator.Close(frames);
  } else {
    translator.Fail(frames, "Error, please contact admin", failure_code);
  }
  return {std::move(frames), outcome};
}

}  // namespace gw::testing
