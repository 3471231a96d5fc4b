// What every route shares around its upstream call: the call itself, its preparation, the reading
// of replies and errors, and the outcome table that words how a call ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "convert/cortex_request.h"
#include "http/exchange.h"
#include "reply/upstream_reply.h"
#include "runtime/settings.h"
#include "upstream/client.h"
#include "upstream/images.h"
#include "wire/chat.h"
#include "wire/credentials.h"

namespace gw::handlers {

inline constexpr std::string_view kTimeoutMessage =
    "Gateway timeout: upstream server did not respond in time";
inline constexpr std::string_view kContactAdmin = "Error, please contact admin";

struct UpstreamCall {
  std::string tag;  // "[account]", first in every log line of the call
  std::string url;
  std::string token;
  std::string token_type;  // X-Snowflake-Authorization-Token-Type, empty for none
  std::string account;
  std::string model;           // as the client sent it
  std::string upstream_model;  // as it went upstream
  std::string body;
  std::string method;        // empty: a POST of the body, or a GET when there is none
  std::string_view ca_file;  // the upstream's TLS trust and proxy, from the settings
  std::string_view proxy;
  bool tools = false;
  // How many of the reply's tool calls reach the client (see kAnyToolCalls).
  std::size_t max_tool_calls = kAnyToolCalls;
  // The client's stop sequences, which the service honours (the upstream has none).
  std::vector<std::string> stop_sequences;
  bool stream = false;           // the client asked for a streamed reply
  bool upstream_stream = false;  // the upstream is asked for a stream either way
  bool include_usage = false;    // and a last chunk with the usage (chat's stream_options)
  // Every complete reply of the upstream ends with the end marker or a finish reason: a body that
  // ends with neither was cut.
  bool end_marked = false;
  std::chrono::steady_clock::time_point start;

  // Hands the body over to the request (it is not kept twice); call once. A POST of the body, or
  // a GET when there is none, accepting an event stream when `stream`, else JSON. `timeout` counts
  // from `start`; `idle_timeout` is the longest the upstream may stay silent (zero: no limit).
  upstream::Request MakeRequest(std::chrono::nanoseconds timeout,
                                std::chrono::milliseconds idle_timeout = {});
};

// A call to `path` of the credentials' account, as the client's own token (and its type) and the
// settings' TLS trust and proxy make it; its clock starts now.
UpstreamCall AccountCall(const http::Exchange& exchange, const Settings& settings,
                         const Credentials& credentials, std::string tag, std::string_view path);

// The upstream call for a client request: its model mapped, its images downloaded, its upstream
// request built (`BuildCortexRequest`) for the account's endpoint and the client's token; its
// clock starts now. The error says why the client's tools cannot be converted (the dialect answers
// that in its own words).
boost::asio::awaitable<Result<UpstreamCall>> PrepareUpstreamCall(http::Exchange& exchange,
                                                                 const Settings& settings,
                                                                 const Credentials& credentials,
                                                                 std::string tag,
                                                                 ClientRequest request);

// The upstream's X-Snowflake-Request-ID (the id Snowflake support asks for), set as a header of
// whatever reply the client gets; empty when the upstream sent none.
std::string_view PassRequestId(http::Exchange& exchange, const upstream::Transfer& transfer);

// Waits for the head of the upstream reply and counts the call by its status, or by why no head
// came; the error is that of Transfer::WaitHead.
boost::asio::awaitable<std::error_code> AwaitUpstreamHead(const UpstreamCall& call,
                                                          upstream::Transfer& transfer);

// Counts a served reply's tokens by the model it went to upstream.
void CountUsage(const UpstreamCall& call, const UsageInfo& usage);

// Logs the tool calls a reply held although the client's tool_choice was "none" (none: no line).
void LogLeftOutCalls(const UpstreamCall& call, std::size_t count);

// The loop the calling coroutine runs on.
boost::asio::awaitable<boost::asio::io_context*> CurrentContext();

// The upstream name of a client model, in order: the operator's aliases, the fixed map, a name the
// upstream documents as it is, then the first of the name's spellings (NameCandidates) that the
// account lists (the documented names when its list cannot be had), a dated Claude name without
// its date; else the name unchanged, with a log line. Each resolution is logged once a process.
boost::asio::awaitable<std::string> ResolveModel(http::Exchange& exchange, const Settings& settings,
                                                 const Credentials& credentials,
                                                 std::string_view tag, const std::string& model);

// Downloads the web images of a request (ending at once when the client leaves).
boost::asio::awaitable<FetchedImages> FetchImages(http::Exchange& exchange,
                                                  std::vector<std::string> urls,
                                                  const Settings& settings);

// A 200 reply that could not be turned into an answer: the upstream's own error (masked) when it
// reported one inside the reply, else the fixed processing error.
boost::asio::awaitable<void> ReplyUnreadable(http::Exchange& exchange,
                                             const std::string& upstream_error);

// A reply body read to its end or to `limit` bytes, whichever comes first: past the limit the rest
// is abandoned with the transfer (`cut`), so a huge or endlessly inflating body costs no more.
struct BodyRead {
  std::error_code error;  // the read failed; `body` holds what came before
  std::string body;
  bool cut = false;
};
boost::asio::awaitable<BodyRead> ReadBody(upstream::Transfer& transfer, std::size_t limit);

// The first 64 KiB of an error reply's body (plenty for any real error).
boost::asio::awaitable<std::string> ReadErrorBody(upstream::Transfer& transfer);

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
