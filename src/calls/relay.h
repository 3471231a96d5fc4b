// The stream relay every completion route shares: the upstream body goes through the route's
// translator to the client frame by frame (the transfer pauses while a write is pending), and every
// way a stream can stop gets one ending.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "calls/call_end.h"
#include "core/duration.h"
#include "http/exchange.h"
#include "metrics/metrics.h"
#include "reply/stream_translator.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {

// The error codes a failed stream ends with, which differ between the client APIs.
struct StreamFailureCodes {
  std::string_view upstream_error;              // the upstream reported an error
  std::string_view other;                       // the stream broke, or a line was too long
  std::string_view shutdown = "SHUTTING_DOWN";  // the drain cut it
};

// The longest a frame a translator holds back (a finish frame waiting for the usage that follows
// it) waits for the upstream's next line: the client acts on it.
inline constexpr std::chrono::milliseconds kHeldFrameWait{100};

// Empties a buffer of the relay, giving back its memory when a backlog made it large. When the
// service lags (a busy core), several of the upstream's chunks come in one piece and make several
// frames; kept, those capacities would stay with every open stream for the rest of its life.
inline void ReleaseLarge(std::string& buffer) {
  constexpr std::size_t kKept = 1024;  // a chunk and its frame fit: no allocation per chunk
  if (buffer.capacity() > kKept) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// Relays the body of `transfer` (status 200) as a chunked event stream, then logs its ending with
// `log_ending(CallEnd, std::string_view why)` (`why`: the upstream's error, or what broke). With a
// `ping_interval`, a translator that has a keep-alive frame (`Translator::Ping(frames)`) sends it
// whenever the upstream is silent that long.
template <StreamTranslator Translator, class LogEnding>
boost::asio::awaitable<void> RelayStream(
    http::Exchange& exchange, upstream::Transfer& transfer, Translator& translator,
    StreamFailureCodes codes, const LogEnding& log_ending,
    std::chrono::milliseconds ping_interval = std::chrono::milliseconds(0)) {
  auto& headers = exchange.reply_headers();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  co_await exchange.StartStream(200, "");
  const metrics::ActiveStream active;

  std::string frames;
  translator.Prologue(frames);
  if (!frames.empty() && !co_await exchange.SendFrame(frames)) transfer.Cancel();
  frames.clear();

  std::string piece;
  std::error_code read_error;
  auto outcome = StreamOutcome::kContinue;
  // When the translator began to hold a frame back: it waits kHeldFrameWait at most in all, however
  // the upstream trickles bytes that complete no line.
  std::optional<std::chrono::steady_clock::time_point> held_since;
  while (outcome == StreamOutcome::kContinue && !exchange.broken()) {
    constexpr bool kPings = requires { Translator::Ping(frames); };
    constexpr bool kHolds = requires { translator.ReleaseHeld(frames); };
    std::chrono::milliseconds quiet_limit = kPings ? ping_interval : std::chrono::milliseconds(0);
    bool holding = false;
    if constexpr (kHolds) holding = translator.holds_frame();
    if (!holding) held_since.reset();
    if (holding && !held_since) held_since = std::chrono::steady_clock::now();
    if (holding) {
      const auto left = kHeldFrameWait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - *held_since);
      quiet_limit = std::max(left, std::chrono::milliseconds(1));
    }
    read_error = co_await transfer.Read(piece, quiet_limit);
    if (read_error == upstream::TransferError::kQuiet) {
      if constexpr (kHolds) {
        if (holding) translator.ReleaseHeld(frames);
      }
      if constexpr (kPings) {
        if (!holding) Translator::Ping(frames);
      }
      if (!frames.empty() && !co_await exchange.SendFrame(frames))
        transfer.Cancel();  // client gone
      frames.clear();
      continue;
    }
    if (read_error) break;
    outcome = translator.Feed(piece, frames, piece.empty());
    if constexpr (requires { translator.TakeDiagnostics(); }) {
      for (const auto& note : translator.TakeDiagnostics()) {
        GW_LOG("{}: {}", note.what, log::Escape(note.detail));
      }
    }
    if (piece.empty() && outcome == StreamOutcome::kContinue) outcome = StreamOutcome::kEnded;
    // The frames of the piece that ends the stream go out with the ending, in one write.
    if (outcome != StreamOutcome::kContinue) break;
    if (!frames.empty() && !co_await exchange.SendFrame(frames)) transfer.Cancel();  // client gone
    ReleaseLarge(frames);
    ReleaseLarge(piece);
  }

  CallEnd end = CallEnd::kCompleted;
  std::string why;
  if (outcome == StreamOutcome::kEnded) {
    translator.Close(frames);
  } else if (outcome == StreamOutcome::kUpstreamError) {
    end = CallEnd::kUnreadable;
    why = translator.upstream_error();
    translator.Fail(frames, getErrorMessage(why), codes.upstream_error);
  } else if (exchange.cut() || exchange.broken() || exchange.client_gone()) {
    end = exchange.cut() ? CallEnd::kCutByShutdown : CallEnd::kClientGone;
    const CallEndReply reply = ReplyFor(end);
    // Reaches a client cut by shutdown; one that left sees nothing.
    translator.Fail(frames, reply.message,
                    end == CallEnd::kCutByShutdown ? codes.shutdown : reply.code);
  } else if (read_error == upstream::TransferError::kTimedOut) {
    end = CallEnd::kTimedOut;
    why = transfer.error_text();
    translator.Fail(frames, kTimeoutMessage, "GATEWAY_TIMEOUT");
  } else {
    end = CallEnd::kUnreadable;
    why = outcome == StreamOutcome::kLineTooLong ? std::string(kLineTooLong)
          : outcome == StreamOutcome::kCut       ? std::string(kCutShort)
                                                 : transfer.error_text();
    translator.Fail(frames, kContactAdmin, codes.other);
  }
  log_ending(end, why);
  co_await exchange.EndStream(frames);
}

}  // namespace gw::handlers
