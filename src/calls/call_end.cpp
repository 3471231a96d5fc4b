/*
 * Turns the outcome of an upstream call into one log line and one client answer. A transfer error
 * is first classified by CallEndOf, then ReplyFor supplies the status, wording and log phrase, so
 * the log and the client agree on what happened. Whole replies are read under a byte cap and yield
 * either a parsed reply or an end for ReplyWholeFailure to answer. Replies with an error status
 * take a separate path, where status, message and type are each derived from the upstream's
 * status. Reply headers are set before ReplyError is awaited, since that call sends the answer.
 */
#include "calls/call_end.h"

#include <algorithm>

#include "backends/backend.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "core/duration.h"
#include "core/text.h"
#include "models/account_list.h"
#include "models/names.h"
#include "reply/upstream_reader.h"
#include "runtime/log.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

// The order of the tests decides when several hold at once: a cut exchange whose transfer also
// timed out counts as a shutdown, and a timeout outranks a client that has left. Whatever remains
// is split by during_body, for example a connection reset gives kFailed before the reply and
// kUnreadable in the middle of it.
CallEnd CallEndOf(std::error_code error, const http::Exchange& exchange, bool during_body) {
  if (exchange.cut()) return CallEnd::kCutByShutdown;
  if (error == upstream::TransferError::kTimedOut) return CallEnd::kTimedOut;
  if (exchange.client_gone() || exchange.broken()) return CallEnd::kClientGone;
  return during_body ? CallEnd::kUnreadable : CallEnd::kFailed;
}

CallEndReply ReplyFor(CallEnd end) {
  switch (end) {
    case CallEnd::kTimedOut:
      return {504, kTimeoutMessage, "gateway_timeout", "GATEWAY_TIMEOUT", "timeout"};
    case CallEnd::kClientGone:
      return {499, "Client closed request", "client_error", "CLIENT_CLOSED_REQUEST",
              "canceled by client"};
    case CallEnd::kCutByShutdown:
      return {503, "Server shutting down: retry the request", "server_error", "SHUTTING_DOWN",
              "cut by shutdown"};
    case CallEnd::kUnreadable:
      return {500, kContactAdmin, "server_error", "PROCESSING_ERROR", "processing error"};
    case CallEnd::kTooLarge:
      return {502, "Bad gateway: the upstream's reply is too large", "server_error",
              "REPLY_TOO_LARGE", "reply too large"};
    // A completed call has no row of its own and would get the failure answer below, so callers
    // must handle kCompleted before they come here, as LogCallEnd does.
    case CallEnd::kCompleted:
    case CallEnd::kFailed:
      break;
  }
  return {500, kContactAdmin, "server_error", "REQUEST_FAILED", "failed"};
}

void LogCallEnd(const UpstreamCall& call, CallEnd end, std::string_view mode,
                std::string_view detail) {
  const std::string took = FormatDuration(std::chrono::steady_clock::now() - call.start);
  if (end == CallEnd::kCompleted) {
    GW_LOG("{} {} request completed successfully, duration={}", call.tag, mode, took);
    return;
  }
  const CallEndReply reply = ReplyFor(end);
  // A deadline, a client that left or a shutdown explain themselves; a failure says what broke.
  const bool explained =
      end == CallEnd::kTimedOut || end == CallEnd::kClientGone || end == CallEnd::kCutByShutdown;
  if (detail.empty() || explained) {
    GW_LOG("{} {} request {} after {}", call.tag, mode, reply.log, took);
  } else {
    // The detail can carry text from the upstream, so it is escaped before it enters the log line.
    GW_LOG("{} {} request {} after {}: {}", call.tag, mode, reply.log, took, log::Escape(detail));
  }
}

asio::awaitable<void> ReplyCallEnd(http::Exchange& exchange, const UpstreamCall& call, CallEnd end,
                                   std::string_view mode, std::string_view detail) {
  // Logging comes before the answer is sent, so the logged duration leaves out the time a slow
  // client takes to receive it.
  LogCallEnd(call, end, mode, detail);
  co_await ReplyCallEndOnly(exchange, end);
}

asio::awaitable<void> ReplyCallEndOnly(http::Exchange& exchange, CallEnd end) {
  const CallEndReply reply = ReplyFor(end);
  // A load balancer or SDK retries a 503 elsewhere; a cut request never reached an answer.
  if (end == CallEnd::kCutByShutdown) exchange.reply_headers().Set("Retry-After", "1");
  co_await ReplyError(exchange, reply.status, reply.message, reply.type, reply.code);
}

// Exactly one of reply and end is set in the result: an unset end means success. The collector is
// configured before the first piece is fed, then the loop stops on a transfer error, an empty
// piece (the end of the body), the size cap, or a collector that refuses more input.
asio::awaitable<WholeReply> ReadWholeReply(const http::Exchange& exchange, const UpstreamCall& call,
                                           upstream::Transfer& transfer, std::size_t limit) {
  WholeReply whole;
  UpstreamReplyCollector collector;
  if (call.end_marked) collector.RequireEnd();
  if (auto decoder = ReplyDecoder(call.api)) collector.DecodeWith(std::move(decoder));
  std::string piece;
  std::size_t held = 0;
  std::error_code error;
  bool readable = true;
  while (readable) {
    error = co_await transfer.Read(piece);
    if (error || piece.empty()) break;
    held += piece.size();
    // The size is checked before the piece is fed, so the piece that crosses the cap is never
    // collected. With a limit of 1000, pieces of 600 and 400 bytes pass, and one more byte ends
    // the call as kTooLarge.
    if (held > limit) {
      transfer.Cancel();  // the rest is not worth a byte more
      whole.end = CallEnd::kTooLarge;
      whole.detail = "over " + std::to_string(limit) + " bytes";
      co_return whole;
    }
    // A false here leaves error unset, so control falls through to Finish, whose failure then
    // supplies the detail.
    readable = collector.Feed(piece);
  }
  if (error) {
    whole.end = CallEndOf(error, exchange, true);
    whole.detail = transfer.error_text();
    co_return whole;
  }
  auto reply = collector.Finish();
  if (!reply) {
    whole.end = CallEnd::kUnreadable;
    whole.detail = reply.error();
    whole.upstream_error = collector.upstream_error();
    co_return whole;
  }
  whole.reply = std::move(*reply);
  ApplyStopSequences(*whole.reply, call.stop_sequences);
  // The first calls are kept and the surplus is cut from the end: with three calls and a maximum
  // of one, two are logged as left out. A maximum of zero removes them all.
  if (auto& calls = whole.reply->tool_calls; calls.size() > call.max_tool_calls) {
    LogLeftOutCalls(call, calls.size() - call.max_tool_calls);
    calls.resize(call.max_tool_calls);
  }
  co_return whole;
}

// Requires whole.end to be set, because it is dereferenced without a test; do not call this for a
// reply that was read successfully.
asio::awaitable<void> ReplyWholeFailure(http::Exchange& exchange, const WholeReply& whole) {
  if (*whole.end == CallEnd::kUnreadable && !whole.upstream_error.empty()) {
    co_await ReplyUnreadable(exchange, whole.upstream_error);
    co_return;
  }
  co_await ReplyCallEndOnly(exchange, *whole.end);
}

asio::awaitable<void> ReplyUnreadable(http::Exchange& exchange, const std::string& upstream_error) {
  if (!upstream_error.empty()) {
    co_await ReplyError(exchange, 500, getErrorMessage(upstream_error), "server_error",
                        "API_ERROR");
  } else {
    co_await ReplyError(exchange, 500, kContactAdmin, "server_error", "PROCESSING_ERROR");
  }
}

int StatusForUpstreamError(int upstream_status) {
  // Anything below 200 becomes 502, zero and negative values included, while 429 or 500 passes
  // through unchanged.
  if (upstream_status < 200 || upstream_status == 204 || upstream_status == 304) return 502;
  return upstream_status;
}

// Matches on lower-cased message text, since the status alone does not tell a bad model from
// another bad request. "Model x does not exist" matches through "model" plus a phrase, "unknown
// model" matches by itself, and "model is required" does not match.
bool RefusesModel(int status, std::string_view body) {
  if (status != 400) return false;
  std::string text(UpstreamErrorText(body));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("unknown model") != std::string::npos) return true;
  if (text.find("model") == std::string::npos) return false;
  for (const std::string_view phrase : {"not available", "not found", "does not exist"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<bool> ReplyIfModelUnavailable(http::Exchange& exchange, const Settings& settings,
                                              const UpstreamCall& call) {
  const Credentials credentials{call.account, call.token};
  const auto account = co_await AccountModels(exchange, settings, credentials);
  // A model the account lists was refused for another reason: the upstream's words say which.
  if (account &&
      std::find(account->begin(), account->end(), call.upstream_model) != account->end()) {
    co_return false;
  }
  const std::string message =
      UnavailableModelMessage(call.model, call.upstream_model, account ? &*account : nullptr);
  GW_LOG("{} Model refused by the upstream: {} (sent as {})", call.tag, log::Escape(call.model),
         log::Escape(call.upstream_model));
  co_await ReplyError(exchange, 400, message, "invalid_request_error", "model_not_found");
  co_return true;
}

std::string UpstreamErrorForClient(int upstream_status, std::string_view body) {
  const bool silent = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // A genuine upstream 502 with a blank body also lands here, along with the statuses that were
  // mapped to 502.
  if (StatusForUpstreamError(upstream_status) == 502 && silent) {
    return "Bad gateway: upstream replied with status " + std::to_string(upstream_status);
  }
  // An empty message tells a person nothing: say what happened, and whether to try again.
  if (silent) {
    const bool passing = upstream_status == 429 || upstream_status == 503 || upstream_status == 529;
    return "The upstream replied with status " + std::to_string(upstream_status) +
           (passing ? " and no message: it is busy or unavailable, retry shortly"
                    : " and no message");
  }
  // A refused request: the upstream's own words say what to change.
  if (upstream_status == 400) return getErrorMessage(UpstreamErrorText(body));
  return getErrorMessage(body);
}

std::string_view UpstreamErrorType(int upstream_status) {
  return upstream_status == 400 ? "invalid_request_error" : "server_error";
}

// Copies an allowlist of headers, compared without regard to case, so other upstream headers are
// not passed on from here. Call it before the reply is sent.
void PassRateLimitHeaders(http::Exchange& exchange, const upstream::Transfer& transfer) {
  for (const auto& [name, value] : transfer.headers()) {
    if (EqualsIgnoreCase(name, "Retry-After") || StartsWithIgnoreCase(name, "X-RateLimit-") ||
        StartsWithIgnoreCase(name, "RateLimit-") || EqualsIgnoreCase(name, "RateLimit")) {
      exchange.reply_headers().Set(name, value);
    }
  }
}

void LogUpstreamError(const UpstreamCall& call, int status, std::string_view body,
                      std::string_view request_id) {
  GW_LOG("{} Upstream API error after {}: status={}, error={}{}{}", call.tag,
         FormatDuration(std::chrono::steady_clock::now() - call.start), status, log::Escape(body),
         request_id.empty() ? "" : ", request_id=", log::Escape(request_id));
}

asio::awaitable<void> ReplyUpstreamError(http::Exchange& exchange,
                                         const upstream::Transfer& transfer, int status,
                                         std::string_view body) {
  PassRateLimitHeaders(exchange, transfer);
  // The type is taken from the upstream's own status, not the mapped one. The message is a
  // temporary that lives until the awaited call finishes, so the view passed to ReplyError stays
  // valid.
  co_await ReplyError(exchange, StatusForUpstreamError(status),
                      UpstreamErrorForClient(status, body), UpstreamErrorType(status), "API_ERROR");
}

}  // namespace gw::handlers
