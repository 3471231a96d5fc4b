/*
 * Builds one upstream HTTP call from the client's credentials and the settings, then handles its
 * reply. AccountCall fills the fields that depend on the account, token and settings and starts
 * the clock. AddCallHeaders reads the call's URL and `api`, so both have to be set before it runs.
 * MakeRequest comes last, because it moves the body and the extra headers out of the call. Once a
 * transfer exists, AwaitUpstreamHead counts how the wait ended, with the latency taken from the
 * same clock, and ReadBody gathers a body up to a byte limit.
 */
#include "calls/upstream_call.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

#include "calls/errors.h"
#include "metrics/metrics.h"
#include "runtime/log.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// The account's URL for an upstream path ("/api/v2/cortex/...").
std::string AccountURL(const Settings& settings, std::string_view account, std::string_view path) {
  std::string url = settings.cortex_base_url;
  constexpr std::string_view kPlaceholder = "{account}";
  for (auto at = url.find(kPlaceholder); at != std::string::npos; at = url.find(kPlaceholder, at)) {
    url.replace(at, kPlaceholder.size(), account);
    // The search resumes behind the inserted name, so an account that itself contained the
    // placeholder is not expanded again and the loop ends.
    at += account.size();
  }
  return url + std::string(path);
}

}  // namespace

upstream::Request UpstreamCall::MakeRequest(std::chrono::nanoseconds timeout,
                                            std::chrono::milliseconds idle_timeout) {
  const std::string_view accept =
      stream || upstream_stream ? "text/event-stream" : "application/json";
  upstream::Request request;
  // The method and the Content-Type header both depend on whether there is a body, so they are
  // settled before the body is moved into the request.
  request.method = !method.empty() ? method : body.empty() ? "GET" : "POST";
  request.url = url;
  request.reuse_parsed_url = true;
  request.headers = {"Authorization: Bearer " + token};
  if (!body.empty()) request.headers.emplace_back("Content-Type: application/json");
  request.headers.push_back("Accept: " + std::string(accept));
  if (!token_type.empty()) {
    request.headers.push_back("X-Snowflake-Authorization-Token-Type: " + token_type);
  }
  // The strings are moved out one by one and leave moved-from entries in the call, so a second
  // request made from it would not carry the same headers.
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  request.ca_file = ca_file;
  request.proxy = proxy;
  // The deadline counts from the start of the call.
  const auto left = timeout - (std::chrono::steady_clock::now() - start);
  // With a timeout of 30 s and 12.5 s gone since the start, 17500 ms are left. A deadline already
  // passed gives a negative rest, which is raised to 1 ms so that it cannot become zero, the value
  // used below for no deadline.
  request.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (timeout == std::chrono::nanoseconds::max()) request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = idle_timeout;
  return request;
}

namespace {

// True for an empty text as well; IsTraceParent passes slices whose length is fixed by its size
// check.
bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZeros(std::string_view text) {
  return text.find_first_not_of('0') == std::string_view::npos;
}

// "00-<32 hex trace id>-<16 hex parent id>-<2 hex flags>", neither id all zeros (W3C Trace
// Context, version 00; a later version is sent in the same four fields).
bool IsTraceParent(std::string_view value) {
  // The size comes first, since it makes the fixed offsets valid: 2 + 1 + 32 + 1 + 16 + 1 + 2 =
  // 55, with the dashes at 2, 35 and 52.
  if (value.size() != 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return false;
  const std::string_view version = value.substr(0, 2);
  const std::string_view trace_id = value.substr(3, 32);
  const std::string_view parent_id = value.substr(36, 16);
  const std::string_view flags = value.substr(53, 2);
  return IsLowerHex(version) && version != "ff" && IsLowerHex(trace_id) && !AllZeros(trace_id) &&
         IsLowerHex(parent_id) && !AllZeros(parent_id) && IsLowerHex(flags);
}

// At most 512 bytes of printable ASCII, as W3C Trace Context bounds what a vendor must pass on.
bool IsTraceState(std::string_view value) {
  // The range excludes CR and LF, so the value stays on its own header line. Bytes from 0x80 up
  // fail whether char is signed or not.
  return !value.empty() && value.size() <= 512 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// A session id: 1 to 128 bytes of letters, digits and . _ : -
bool IsSessionId(std::string_view value) {
  return !value.empty() && value.size() <= 128 &&
         std::all_of(value.begin(), value.end(), [](char c) {
           // The cast is needed because isalnum is undefined for a negative value other than EOF,
           // which a plain char can hold.
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
                  c == ':' || c == '-';
         });
}

}  // namespace

void AddCallHeaders(const http::Exchange& exchange, UpstreamCall& call) {
  const auto& headers = exchange.request().headers;
  const std::string_view parent = headers.Get("traceparent");
  if (IsTraceParent(parent)) {
    call.headers.push_back("traceparent: " + std::string(parent));
    const std::string_view state = headers.Get("tracestate");
    if (IsTraceState(state)) call.headers.push_back("tracestate: " + std::string(state));
  }
  if (call.url.find("/api/v2/aigateways/") != std::string::npos) {
    for (const std::string_view name : {"X-Claude-Code-Session-Id", "session-id", "session_id"}) {
      const std::string_view session = headers.Get(name);
      // A malformed id does not end the search: the next header name gets its turn, and the first
      // well-formed value wins.
      if (!IsSessionId(session)) continue;
      call.headers.push_back("x-snowflake-ai-gateway-conversation-id: " + std::string(session));
      break;
    }
  }
  if (call.api == CortexApi::kMessages) call.headers.emplace_back("anthropic-version: 2023-06-01");
}

UpstreamCall AccountCall(const http::Exchange& exchange, const Settings& settings,
                         const Credentials& credentials, std::string tag, std::string_view path) {
  UpstreamCall call;
  call.tag = std::move(tag);
  call.account = credentials.account;
  call.url = AccountURL(settings, credentials.account, path);
  call.token = credentials.token;
  call.token_type = UpstreamTokenType(
      exchange.request().headers.Get("X-Snowflake-Authorization-Token-Type"), credentials.token);
  call.ca_file = settings.cortex_ca_file;
  call.proxy = settings.cortex_proxy;
  call.start = std::chrono::steady_clock::now();
  return call;
}

asio::awaitable<std::error_code> AwaitUpstreamHead(const UpstreamCall& call,
                                                   upstream::Transfer& transfer) {
  const std::error_code error = co_await transfer.WaitHead();
  if (!error) {
    // The latency runs from the call's start, so it includes the time spent between creating the
    // call and sending it.
    metrics::UpstreamReplied(transfer.status(), std::chrono::steady_clock::now() - call.start);
  } else if (error == upstream::TransferError::kTimedOut) {
    metrics::UpstreamFailed("timeout");
  } else if (error == upstream::TransferError::kCancelled) {
    metrics::UpstreamFailed("cancelled");
  } else if (error == upstream::TransferError::kDestinationRefused) {
    metrics::UpstreamFailed("refused");
  } else {
    metrics::UpstreamFailed("error");
  }
  co_return error;
}

void CountUsage(const UpstreamCall& call, const UsageInfo& usage) {
  // A reply that reported no figure for cached tokens is counted as zero of them.
  metrics::CountTokens(call.upstream_model, {.input = usage.PromptTokens,
                                             .output = usage.CompletionTokens,
                                             .cache_read = usage.CachedTokens.value_or(0),
                                             .cache_write = usage.CacheWriteTokens});
}

void LogLeftOutCalls(const UpstreamCall& call, std::size_t count) {
  if (count == 0) return;
  // The limit itself tells the reason: zero lets no call through, and another limit that left
  // calls out is reported as the one-at-a-time request.
  const std::string_view why = call.max_tool_calls == 0
                                   ? "the request's tool_choice is none"
                                   : "the request asked for one tool call at a time";
  GW_LOG("{} Left out {} tool call(s) of the reply: {}", call.tag, count, why);
}

asio::awaitable<asio::io_context*> CurrentContext() {
  auto executor = co_await asio::this_coro::executor;
  // The query yields the executor's context as its base class. The downcast is valid only when the
  // coroutine runs on an io_context; on a thread_pool it would be undefined behaviour.
  co_return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

asio::awaitable<BodyRead> ReadBody(upstream::Transfer& transfer, std::size_t limit) {
  BodyRead read;
  std::string piece;
  // An empty piece without an error is the end of the body. The error is stored as part of the
  // test, so a failed read leaves the loop with the bytes gathered so far.
  while (!(read.error = co_await transfer.Read(piece)) && !piece.empty()) {
    // With a limit of 65536 and 60000 bytes held, a piece of 10000 adds 5536. The subtraction
    // cannot wrap, as the loop stops once the limit is reached.
    read.body.append(piece, 0, std::min(piece.size(), limit - read.body.size()));
    if (read.body.size() == limit) {
      // A body of exactly `limit` bytes is marked too, since the loop stops there without asking
      // whether more follows.
      read.cut = true;
      transfer.Cancel();
      break;
    }
  }
  co_return read;
}

asio::awaitable<std::string> ReadErrorBody(upstream::Transfer& transfer) {
  // A read error ends the body: what came before is the message.
  BodyRead read = co_await ReadBody(transfer, 64 * 1024);
  // A member of a local variable is not moved implicitly on return, so without std::move the text
  // would be copied.
  co_return std::move(read.body);
}

std::string_view PassRequestId(http::Exchange& exchange, const upstream::Transfer& transfer) {
  constexpr std::string_view kHeader = "X-Snowflake-Request-ID";
  const std::string_view id = transfer.header(kHeader);
  if (!id.empty()) exchange.reply_headers().Set(kHeader, std::string(id));
  EnsureRequestId(exchange, id);
  return id;
}

}  // namespace gw::handlers
