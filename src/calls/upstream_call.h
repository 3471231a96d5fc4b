// One upstream call: what it carries (its URL, token, body and the client's terms), the request it
// makes, its head awaited and counted, its bodies read within bounds, its usage counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "models/catalog.h"
#include "runtime/settings.h"
#include "upstream/client.h"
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
  std::string method;                     // empty: a POST of the body, or a GET when there is none
  CortexApi api = CortexApi::kInference;  // the upstream API a completion goes to
  // Headers beyond the call's own (Authorization, Content-Type, Accept, the token's type), whole.
  std::vector<std::string> headers;
  std::string_view ca_file;  // the upstream's TLS trust and proxy, from the settings
  std::string_view proxy;
  bool tools = false;
  // How many of the reply's tool calls reach the client (see kAnyToolCalls).
  std::size_t max_tool_calls = kAnyToolCalls;
  // The client's stop sequences, which the service honours where the upstream takes none (a
  // Messages client's go to the Messages endpoint with its request).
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

// The headers a completion call carries beside its own: the client's W3C trace context
// (traceparent, and tracestate with it), each only when well formed and bounded; on the Cortex AI
// Gateway's path, the client's session as the gateway's conversation id (Claude Code's
// X-Claude-Code-Session-Id, Codex's session-id, or session_id as older Codex sends it), so that an
// agent session is one thread in its
// traces; on the Messages endpoint, the API version.
void AddCallHeaders(const http::Exchange& exchange, UpstreamCall& call);

// A call to `path` of the credentials' account, as the client's own token (and its type) and the
// settings' TLS trust and proxy make it; its clock starts now.
UpstreamCall AccountCall(const http::Exchange& exchange, const Settings& settings,
                         const Credentials& credentials, std::string tag, std::string_view path);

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

}  // namespace gw::handlers
