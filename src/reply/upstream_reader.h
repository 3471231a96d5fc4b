// The upstream's successful reply read as an event stream: data lines become JSON chunks, the
// "[DONE]" marker ends the stream, and error payloads (an object with an "error" member, or the
// data of an "event: error" block) are told apart from answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/diagnostics.h"
#include "core/json.h"
#include "core/json_read.h"
#include "reply/sse_lines.h"
#include "reply/upstream_chunk.h"

namespace gw {

// How reading a streamed reply stopped, or that it needs more bytes.
// kCut: the body ended before the answer did (see UpstreamChunkReader::RequireEnd).
inline constexpr std::string_view kCutShort = "the upstream's stream ended before the answer did";
enum class StreamOutcome { kContinue, kEnded, kUpstreamError, kLineTooLong, kCut };

// One step of reading a streamed reply.
struct ChunkEvent {
  enum class Kind {
    kNeedMore,  // feed more bytes (or call with at_end)
    kChunk,     // `chunk` holds the next decoded chunk
    kDone,      // the end marker, or the end of the body
    kError,     // the upstream reported an error; `error` holds its message text
    kTooLong,   // a line over the limit
    kSkipped,   // a data line that is not a JSON object; `error` says why
    kCut,       // the body ended without the end its upstream always sends
  } kind = Kind::kNeedMore;
  const UpstreamChunk* chunk = nullptr;  // valid until the next call of Next
  std::string error;
};

// Reads the data lines of an upstream whose events are not Cortex's chunks into the chunk form the
// translators read (one per upstream API, beside its request writer).
class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  // The longest line its events may take.
  virtual std::size_t max_line() const = 0;
  // One data line: a chunk (valid until the next call), the stream's own end (kDone), the
  // upstream's error (kError), or a line passed over (kSkipped, with why).
  virtual ChunkEvent Decode(std::string_view data) = 0;
};

class UpstreamChunkReader {
 public:
  using Event = ChunkEvent;
  void Append(std::string_view bytes) { lines_.Append(bytes); }
  // For an upstream whose every complete stream ends with the end marker or a finish reason (the
  // chat completions and Messages endpoints): a body that ends with neither was cut, and says so
  // (kCut).
  void RequireEnd() { end_required_ = true; }
  // Data lines are read by `decoder` (another upstream's events) instead of as Cortex's chunks.
  void DecodeWith(std::unique_ptr<ChunkDecoder> decoder) {
    lines_.LimitLines(decoder->max_line());
    decoder_ = std::move(decoder);
  }
  // The next event; with `at_end` the body has ended and what is left is read to its end.
  Event Next(bool at_end = false);

  // Hands every chunk read so far to `on_chunk` (and the reason for every skipped line to
  // `on_skipped`) until more bytes are needed or the stream stops; an `on_chunk` that returns
  // false ends the stream there (the answer is complete for the client).
  // Appends `bytes` and drains what they complete, each skipped line noted in `diagnostics`.
  template <class OnChunk>
  StreamOutcome Feed(std::string_view bytes, bool at_end, std::string& upstream_error,
                     Diagnostics& diagnostics, OnChunk on_chunk) {
    Append(bytes);
    return Drain(at_end, upstream_error, on_chunk, [&diagnostics](const std::string& error) {
      diagnostics.push_back({"Failed to parse chunk as map", error});
    });
  }

  template <class OnChunk, class OnSkipped = void (*)(const std::string&)>
  StreamOutcome Drain(
      bool at_end, std::string& upstream_error, OnChunk on_chunk,
      OnSkipped on_skipped = [](const std::string&) {}) {
    for (;;) {
      auto event = Next(at_end);
      switch (event.kind) {
        case Event::Kind::kNeedMore:
          return StreamOutcome::kContinue;
        case Event::Kind::kDone:
          return StreamOutcome::kEnded;
        case Event::Kind::kTooLong:
          return StreamOutcome::kLineTooLong;
        case Event::Kind::kCut:
          return StreamOutcome::kCut;
        case Event::Kind::kError:
          upstream_error = std::move(event.error);
          return StreamOutcome::kUpstreamError;
        case Event::Kind::kSkipped:
          on_skipped(event.error);
          break;
        case Event::Kind::kChunk:
          if constexpr (std::is_same_v<decltype(on_chunk(*event.chunk)), bool>) {
            if (!on_chunk(*event.chunk)) return StreamOutcome::kEnded;
          } else {
            on_chunk(*event.chunk);
          }
          break;
      }
    }
  }

 private:
  Event FromLine(std::string_view line, bool& produced);

  // A body with no data line at all may be an error document sent with status 200: its first
  // bytes are kept (bounded) to be read as such at the end.
  Event FromBodyWithoutData();
  // The end of the body: done, or cut where the upstream always sends an end first.
  Event AtBodyEnd() {
    if (end_required_ && !saw_finish_) return {Event::Kind::kCut, {}, {}};
    return {Event::Kind::kDone, {}, {}};
  }

  // Whether a chunk says why the answer ended (which a complete stream always does).
  void NoteFinish(const UpstreamChunk& chunk);
  SseLineReader lines_;
  UpstreamChunkParser parser_;
  std::unique_ptr<ChunkDecoder> decoder_;
  bool saw_data_ = false;
  std::string undelimited_;
  static const UpstreamChunk kEmptyChunk;
  bool in_error_event_ = false;
  bool finished_ = false;
  bool end_required_ = false;
  bool saw_finish_ = false;  // a finish reason, or the end marker
};

// The message of an upstream "error" value: the text itself, or its "message", or its JSON text.
std::string UpstreamErrorMessage(const json::Value& error);
// The message of an upstream error payload: "error" as text, or its "message", or the payload.
std::string UpstreamErrorText(std::string_view payload);

// The upstream's error in a reply document: its "error" member or, in a document without
// "choices", its "message" or "code" (how the upstream reports failures such as an expired token,
// sometimes with status 200). Nothing for an answer.
std::optional<std::string> DocumentError(const json::Object& document);

}  // namespace gw
