// The stream relay both endpoints share: the upstream body goes through the endpoint's translator
// to the client frame by frame (the transfer pauses while a write is pending), and every way a
// stream can stop gets one ending.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "handlers/upstream_call.h"
#include "http/exchange.h"
#include "metrics/metrics.h"
#include "reply/stream_translator.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {

// How a streamed reply ended, for the endpoint's log line.
struct StreamEnding {
  enum class Kind {
    kEnded,
    kTimedOut,
    kUpstreamError,
    kFailed,
    kClientGone,     // the client left or stopped reading: nothing more can reach it
    kCutByShutdown,  // the drain's grace ran out
  } kind = Kind::kEnded;
  std::string why;   // the upstream's error, or what broke the stream
  std::string took;  // since the call began
};

// Logs a stream's ending through the outcome table, as a call that ended before its stream is
// logged: "[account] <mode> request completed successfully, duration=1.2s", or "... canceled by
// client after 1.2s", "... processing error after 1.2s: <why>", ...
inline void LogStreamEnding(const UpstreamCall& call, const StreamEnding& ending,
                            std::string_view mode) {
  switch (ending.kind) {
    case StreamEnding::Kind::kEnded:
      GW_LOG("{} {} request completed successfully, duration={}", call.tag, mode, ending.took);
      return;
    case StreamEnding::Kind::kTimedOut:
      return LogCallEnd(call, CallEnd::kTimedOut, mode);
    case StreamEnding::Kind::kClientGone:
      return LogCallEnd(call, CallEnd::kClientGone, mode);
    case StreamEnding::Kind::kCutByShutdown:
      return LogCallEnd(call, CallEnd::kCutByShutdown, mode);
    case StreamEnding::Kind::kUpstreamError:
    case StreamEnding::Kind::kFailed:
      return LogCallEnd(call, CallEnd::kUnreadable, mode, ending.why);
  }
}

// The error codes a failed stream ends with, which differ between the endpoints.
struct StreamFailureCodes {
  std::string_view upstream_error;  // the upstream reported an error
  std::string_view other;           // the stream broke, or a line was too long
};

// Relays the body of `transfer` (status 200) as a chunked event stream, then logs its ending with
// `log_ending(const StreamEnding&)`. With a `ping_interval`, a translator that has a keep-alive
// frame (`Translator::Ping(frames)`) sends it whenever the upstream is silent that long.
template <StreamTranslator Translator, class LogEnding>
boost::asio::awaitable<void> RelayStream(
    http::Exchange& exchange, const UpstreamCall& call, upstream::Transfer& transfer,
    Translator& translator, StreamFailureCodes codes, const LogEnding& log_ending,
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
  while (outcome == StreamOutcome::kContinue && !exchange.broken()) {
    constexpr bool kPings = requires { Translator::Ping(frames); };
    const std::chrono::milliseconds quiet_limit =
        kPings ? ping_interval : std::chrono::milliseconds(0);
    read_error = co_await transfer.Read(piece, quiet_limit);
    if constexpr (kPings) {
      if (read_error == upstream::TransferError::kQuiet) {
        Translator::Ping(frames);
        if (!co_await exchange.SendFrame(frames)) transfer.Cancel();  // client gone
        frames.clear();
        continue;
      }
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
    frames.clear();
  }

  StreamEnding ending;
  ending.took = FormatDuration(std::chrono::steady_clock::now() - call.start);
  if (outcome == StreamOutcome::kEnded) {
    translator.Close(frames);
  } else if (outcome == StreamOutcome::kUpstreamError) {
    ending.kind = StreamEnding::Kind::kUpstreamError;
    ending.why = translator.upstream_error();
    translator.Fail(frames, getErrorMessage(ending.why), codes.upstream_error);
  } else if (exchange.cut() || exchange.broken() || exchange.client_gone()) {
    const CallEnd end = CallEndOf(read_error, exchange, true);
    ending.kind = end == CallEnd::kCutByShutdown ? StreamEnding::Kind::kCutByShutdown
                                                 : StreamEnding::Kind::kClientGone;
    const CallEndReply reply = ReplyFor(end);
    translator.Fail(frames, reply.message, reply.code);  // reaches a client cut by shutdown
  } else if (read_error == upstream::TransferError::kTimedOut) {
    ending.kind = StreamEnding::Kind::kTimedOut;
    ending.why = transfer.error_text();
    translator.Fail(frames, kTimeoutMessage, "GATEWAY_TIMEOUT");
  } else {
    ending.kind = StreamEnding::Kind::kFailed;
    ending.why =
        outcome == StreamOutcome::kLineTooLong ? std::string(kLineTooLong) : transfer.error_text();
    translator.Fail(frames, kContactAdmin, codes.other);
  }
  log_ending(ending);
  const UsageInfo usage = translator.usage();
  metrics::CountTokens(usage.PromptTokens, usage.CompletionTokens);
  co_await exchange.EndStream(frames);
}

}  // namespace gw::handlers
