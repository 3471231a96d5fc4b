// How an upstream call ends: the outcome table that words each ending for the client and the log,
// whole replies read to their end, and the upstream's errors answered (a refused model in the
// service's own words).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "calls/upstream_call.h"
#include "reply/upstream_reply.h"

namespace gw::handlers {

// A 200 reply that could not be turned into an answer: the upstream's own error (masked) when it
// reported one inside the reply, else the fixed processing error.
boost::asio::awaitable<void> ReplyUnreadable(http::Exchange& exchange,
                                             const std::string& upstream_error);

// Whether a refusal is of the model itself: an unknown name, or one the account or its region
// cannot use.
bool RefusesModel(int status, std::string_view body);

// For a refused model the account's list does not hold: 400 with the service's own words (the name
// asked for, the account's models that come closest, and for a documented model that the account
// may need cross-region inference); true when answered so. A model the account lists was refused
// for another reason, which the upstream's own (masked) words say: false, nothing answered.
boost::asio::awaitable<bool> ReplyIfModelUnavailable(http::Exchange& exchange,
                                                     const Settings& settings,
                                                     const UpstreamCall& call);

// What a reply other than 200 is answered with: its status (a 400 as 400, so that clients do not
// retry what the upstream will always refuse), except the statuses that cannot carry the envelope
// (1xx, 204, 304), answered as 502.
int StatusForUpstreamError(int upstream_status);

// The envelope's message for an error reply: its body, masked (for a 400, the upstream's own
// message from it); for a bodiless status, what came.
std::string UpstreamErrorForClient(int upstream_status, std::string_view body);
// The envelope's type: "invalid_request_error" for a refused request, else "server_error".
std::string_view UpstreamErrorType(int upstream_status);

// Retry-After and the rate-limit headers of an upstream error reply, passed on, so that clients
// back off as the upstream asks.
void PassRateLimitHeaders(http::Exchange& exchange, const upstream::Transfer& transfer);

// Every way an upstream call ends, each mapped once (`CallEndReply`) to what the client is told and
// what is logged, for every route, streamed or whole.
enum class CallEnd {
  kCompleted,      // the answer was given
  kTimedOut,       // the call's deadline passed
  kClientGone,     // the client left (or stopped reading)
  kCutByShutdown,  // the drain's grace ran out: the client should retry elsewhere
  kFailed,         // no reply could be had (connection refused or reset, TLS)
  kUnreadable,     // the reply came but could not be read to its end
  kTooLarge,       // a whole reply over UPSTREAM_REPLY_MAX_BYTES, abandoned
};

// How a transfer's error ends the call: shutdown and the client's leaving (which cancel the
// transfer) come first; `during_body` tells a broken body from a call that never got a reply.
CallEnd CallEndOf(std::error_code error, const http::Exchange& exchange, bool during_body);

struct CallEndReply {
  int status;
  std::string_view message;
  std::string_view type;
  std::string_view code;
  std::string_view log;  // after "<tag> <mode> request ", before " after <duration>"
};
CallEndReply ReplyFor(CallEnd end);

// Where a call was when it ended: waiting for the upstream's head, reading a whole reply, or
// relaying a stream.
enum class CallPhase { kHead, kBody, kStream };

// Logs how the call ended in the outcome table's words: "[account] <mode> request timeout after
// 1.2s", with `detail` after a failure; "... request completed successfully, duration=1.2s".
void LogCallEnd(const UpstreamCall& call, CallEnd end, std::string_view mode,
                std::string_view detail = {});

// Answers a call that ended without an answer with the envelope (and Retry-After for a shutdown
// cut).
boost::asio::awaitable<void> ReplyCallEndOnly(http::Exchange& exchange, CallEnd end);

// Logs how the call ended and answers it.
boost::asio::awaitable<void> ReplyCallEnd(http::Exchange& exchange, const UpstreamCall& call,
                                          CallEnd end, std::string_view mode,
                                          std::string_view detail = {});

// The whole reply of a non-streamed call with status 200, in whichever form the body takes, held
// up to `limit` bytes; or how the call ended without one. Its tool calls are left out (and
// logged) when the call's tool_choice was "none".
struct WholeReply {
  std::optional<UpstreamReply> reply;
  std::optional<CallEnd> end;
  std::string detail;          // what broke, for the log
  std::string upstream_error;  // the upstream's own error inside a 200 reply
};
boost::asio::awaitable<WholeReply> ReadWholeReply(const http::Exchange& exchange,
                                                  const UpstreamCall& call,
                                                  upstream::Transfer& transfer, std::size_t limit);

// Answers a whole reply that ended without an answer: the upstream's error (masked) when it
// reported one inside the reply, else the call's end from the table.
boost::asio::awaitable<void> ReplyWholeFailure(http::Exchange& exchange, const WholeReply& whole);

// "[account] Upstream API error after 1.2s: status=429, error=..., request_id=...".
void LogUpstreamError(const UpstreamCall& call, int status, std::string_view body,
                      std::string_view request_id);

// Answers a reply other than 200: its body (masked) as the error message, with its status and
// the upstream's rate-limit headers.
boost::asio::awaitable<void> ReplyUpstreamError(http::Exchange& exchange,
                                                const upstream::Transfer& transfer, int status,
                                                std::string_view body);

}  // namespace gw::handlers
