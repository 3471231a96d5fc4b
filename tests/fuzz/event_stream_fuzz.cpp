// The event-stream reader fed the same bytes whole and in random cuts: the events it gives (kinds,
// chunk members, error texts) must not depend on where the bytes were cut; nor must the frames the
// Messages-API translator writes from them. The same for the Messages endpoint's events: read into
// chunks by its decoder, and passed on by the relay of a Messages client's stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/messages/relay.h"
#include "backends/messages/reply_reader.h"
#include "core/json.h"
#include "core/sources.h"
#include "reply/messages_stream.h"
#include "reply/upstream_reader.h"

namespace {

std::string Describe(const gw::json::Value* value) {
  return value == nullptr ? "-" : gw::json::Write(*value);
}

// Every event of the body, as text, with the body fed in the given pieces.
std::vector<std::string> Events(const std::vector<std::string_view>& pieces, bool end_required,
                                bool messages) {
  gw::UpstreamChunkReader reader;
  if (end_required) reader.RequireEnd();
  if (messages) reader.DecodeWith(std::make_unique<gw::MessagesEventDecoder>());
  std::vector<std::string> events;
  using Kind = gw::UpstreamChunkReader::Event::Kind;
  const auto drain = [&](bool at_end) {
    for (;;) {
      auto event = reader.Next(at_end);
      if (event.kind == Kind::kNeedMore) return true;
      std::string line = std::to_string(static_cast<int>(event.kind)) + " " + event.error;
      if (event.kind == Kind::kChunk) {
        const auto& chunk = *event.chunk;
        line += Describe(chunk.id) + Describe(chunk.usage) + Describe(chunk.content) +
                Describe(chunk.text) + Describe(chunk.input) + Describe(chunk.finish_reason) +
                Describe(chunk.thinking) + Describe(chunk.tool_use_id) + Describe(chunk.name) +
                (chunk.has_delta ? "d" : "") + (chunk.delta_empty ? "e" : "");
      }
      events.push_back(std::move(line));
      if (event.kind == Kind::kDone || event.kind == Kind::kError || event.kind == Kind::kTooLong ||
          event.kind == Kind::kCut) {
        return false;
      }
    }
  };
  for (const auto piece : pieces) {
    reader.Append(piece);
    if (!drain(false)) return events;
  }
  drain(true);
  return events;
}

std::int64_t next_number = 1;
constexpr gw::ReplySources kSources{.unix_seconds = [] { return std::int64_t{1}; },
                                    .unix_milliseconds = [] { return std::int64_t{1000}; },
                                    .unique_number = [] { return next_number++; },
                                    .random_text = [] { return gw::ObfuscationText{}; }};

// The frames of the whole stream, fed in the given pieces and ended as the relay ends it.
std::string Frames(const std::vector<std::string_view>& pieces, bool end_required, bool messages) {
  next_number = 1;
  // Stop sequences too: where the text ends must not depend on how the bytes were cut.
  gw::MessagesStreamTranslator translator("m", kSources, {.stop_sequences = {"\n\n", "ab"}});
  if (end_required) translator.RequireEnd();
  if (messages) translator.DecodeWith(std::make_unique<gw::MessagesEventDecoder>());
  std::string frames;
  translator.Prologue(frames);
  auto outcome = gw::StreamOutcome::kContinue;
  for (const auto piece : pieces) {
    outcome = translator.Feed(piece, frames, false);
    if (outcome != gw::StreamOutcome::kContinue) break;
  }
  if (outcome == gw::StreamOutcome::kContinue) outcome = translator.Feed("", frames, true);
  if (outcome == gw::StreamOutcome::kEnded) {
    translator.Close(frames);
  } else {
    translator.Fail(frames, "failed", "api_error");
  }
  return frames;
}

// A Messages client's stream passed on from the Messages endpoint, fed in the given pieces.
std::string PassedFrames(const std::vector<std::string_view>& pieces) {
  gw::MessagesPassThrough relay("m");
  std::string frames;
  auto outcome = gw::StreamOutcome::kContinue;
  for (const auto piece : pieces) {
    outcome = relay.Feed(piece, frames, false);
    if (outcome != gw::StreamOutcome::kContinue) break;
  }
  if (outcome == gw::StreamOutcome::kContinue) outcome = relay.Feed("", frames, true);
  frames += std::to_string(static_cast<int>(outcome)) + relay.upstream_error();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cuts; the rest is the body.
  const unsigned seed = data[0] | (data[1] << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<std::string_view> pieces;
  unsigned state = seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = 1 + (state >> 16) % 97;
    pieces.push_back(body.substr(at, length));
    at += length;
  }
  // An upstream that always ends its streams (the chat completions endpoint), or not; Cortex's
  // chunks or the Messages endpoint's events.
  const bool end_required = (seed & 0x8000) != 0;
  const bool messages = (seed & 0x4000) != 0;
  if (Events({body}, end_required, messages) != Events(pieces, end_required, messages)) {
    std::abort();
  }
  if (messages && PassedFrames({body}) != PassedFrames(pieces)) std::abort();
  if (Frames({body}, end_required, messages) != Frames(pieces, end_required, messages)) {
    std::abort();
  }
  return 0;
}
