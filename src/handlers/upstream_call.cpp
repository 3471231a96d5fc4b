#include "handlers/upstream_call.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "convert/chat_completions_request.h"
#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/schema.h"
#include "convert/tools.h"
#include "core/duration.h"
#include "core/text.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "models/names.h"
#include "reply/upstream_reader.h"
#include "runtime/log.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kInferencePath = "/api/v2/cortex/inference:complete";

// The account's URL for an upstream path ("/api/v2/cortex/...").
std::string AccountURL(const Settings& settings, std::string_view account, std::string_view path) {
  std::string url = settings.cortex_base_url;
  constexpr std::string_view kPlaceholder = "{account}";
  for (auto at = url.find(kPlaceholder); at != std::string::npos; at = url.find(kPlaceholder, at)) {
    url.replace(at, kPlaceholder.size(), account);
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
  request.method = !method.empty() ? method : body.empty() ? "GET" : "POST";
  request.url = url;
  request.reuse_parsed_url = true;
  request.headers = {"Authorization: Bearer " + token};
  if (!body.empty()) request.headers.emplace_back("Content-Type: application/json");
  request.headers.push_back("Accept: " + std::string(accept));
  if (!token_type.empty()) {
    request.headers.push_back("X-Snowflake-Authorization-Token-Type: " + token_type);
  }
  request.body = std::move(body);
  request.ca_file = ca_file;
  request.proxy = proxy;
  // The deadline counts from the start of the call.
  const auto left = timeout - (std::chrono::steady_clock::now() - start);
  request.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (timeout == std::chrono::nanoseconds::max()) request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = idle_timeout;
  return request;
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
  metrics::CountTokens(call.upstream_model, {.input = usage.PromptTokens,
                                             .output = usage.CompletionTokens,
                                             .cache_read = usage.CachedTokens.value_or(0),
                                             .cache_write = usage.CacheWriteTokens});
}

void LogLeftOutCalls(const UpstreamCall& call, std::size_t count) {
  if (count == 0) return;
  const std::string_view why = call.max_tool_calls == 0
                                   ? "the request's tool_choice is none"
                                   : "the request asked for one tool call at a time";
  GW_LOG("{} Left out {} tool call(s) of the reply: {}", call.tag, count, why);
}

asio::awaitable<asio::io_context*> CurrentContext() {
  auto executor = co_await asio::this_coro::executor;
  co_return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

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
    GW_LOG("{} {} request {} after {}: {}", call.tag, mode, reply.log, took, log::Escape(detail));
  }
}

asio::awaitable<void> ReplyCallEnd(http::Exchange& exchange, const UpstreamCall& call, CallEnd end,
                                   std::string_view mode, std::string_view detail) {
  LogCallEnd(call, end, mode, detail);
  co_await ReplyCallEndOnly(exchange, end);
}

asio::awaitable<void> ReplyCallEndOnly(http::Exchange& exchange, CallEnd end) {
  const CallEndReply reply = ReplyFor(end);
  // A load balancer or SDK retries a 503 elsewhere; a cut request never reached an answer.
  if (end == CallEnd::kCutByShutdown) exchange.reply_headers().Set("Retry-After", "1");
  co_await ReplyError(exchange, reply.status, reply.message, reply.type, reply.code);
}

asio::awaitable<WholeReply> ReadWholeReply(const http::Exchange& exchange, const UpstreamCall& call,
                                           upstream::Transfer& transfer, std::size_t limit) {
  WholeReply whole;
  UpstreamReplyCollector collector;
  if (call.end_marked) collector.RequireEnd();
  std::string piece;
  std::size_t held = 0;
  std::error_code error;
  bool readable = true;
  while (readable) {
    error = co_await transfer.Read(piece);
    if (error || piece.empty()) break;
    held += piece.size();
    if (held > limit) {
      transfer.Cancel();  // the rest is not worth a byte more
      whole.end = CallEnd::kTooLarge;
      whole.detail = "over " + std::to_string(limit) + " bytes";
      co_return whole;
    }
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
  if (auto& calls = whole.reply->tool_calls; calls.size() > call.max_tool_calls) {
    LogLeftOutCalls(call, calls.size() - call.max_tool_calls);
    calls.resize(call.max_tool_calls);
  }
  co_return whole;
}

asio::awaitable<void> ReplyWholeFailure(http::Exchange& exchange, const WholeReply& whole) {
  if (*whole.end == CallEnd::kUnreadable && !whole.upstream_error.empty()) {
    co_await ReplyUnreadable(exchange, whole.upstream_error);
    co_return;
  }
  co_await ReplyCallEndOnly(exchange, *whole.end);
}

namespace {

// Logs how a name was resolved the first time it is, in this process (a bounded set of names: a
// full set starts again, so a flood of made-up names costs no memory).
void LogResolutionOnce(std::string_view tag, const std::string& model, std::string_view upstream,
                       std::string_view how) {
  static std::mutex lock;
  static std::unordered_set<std::string> said;
  {
    const std::lock_guard guard(lock);
    if (said.size() >= 1024) said.clear();
    if (!said.insert(model).second) return;
  }
  GW_LOG("{} Model {} resolved to {} ({})", tag, log::Escape(model), log::Escape(upstream), how);
}

}  // namespace

asio::awaitable<std::string> ResolveModel(http::Exchange& exchange, const Settings& settings,
                                          const Credentials& credentials, std::string_view tag,
                                          const std::string& model) {
  // Operators grep this line for every request whose name the fixed map does not hold, however
  // the name is then resolved.
  if (!ModelMap::Lookup(model)) GW_LOG("{} Using unmapped model: {}", tag, log::Escape(model));
  auto resolved = ResolveWithoutAccount(settings.models(), model);
  if (!resolved) {
    // The account's own list says what exists: the client's spelling of one of its names.
    const auto account = co_await AccountModels(exchange, settings, credentials);
    resolved = ResolveByAccount(model, account ? &*account : nullptr);
  }
  if (!resolved->how.empty()) LogResolutionOnce(tag, model, resolved->upstream, resolved->how);
  co_return std::move(resolved->upstream);
}

namespace {

upstream::ImageLimits ImageLimitsFrom(const Settings& settings) {
  return upstream::ImageLimits{.max_bytes = settings.image_max_bytes,
                               .allow_private = settings.image_fetch_allow_private,
                               .max_count = settings.image_max_count,
                               .max_total_bytes = settings.image_max_total_bytes};
}

}  // namespace

asio::awaitable<FetchedImages> FetchImages(http::Exchange& exchange, std::vector<std::string> urls,
                                           const Settings& settings) {
  if (urls.empty()) co_return FetchedImages{};
  upstream::ImageFetch fetch(*co_await CurrentContext(), ImageLimitsFrom(settings));
  // Downloaded images count in the request's share of the process's budget.
  http::BudgetShare& share = exchange.request_memory();
  fetch.hold = [&share, before = share.held()](std::int64_t total) {
    return share.GrowTo(before + total);
  };
  const auto hook = exchange.OnClientGone([&fetch] { fetch.Cancel(); });
  co_return co_await fetch.Run(std::move(urls));
}

asio::awaitable<Result<UpstreamCall>> PrepareUpstreamCall(http::Exchange& exchange,
                                                          const Settings& settings,
                                                          const Credentials& credentials,
                                                          std::string tag, ClientRequest request) {
  std::string model = co_await ResolveModel(exchange, settings, credentials, tag, request.model);
  // Downloads first, so that the building itself stays pure.
  FetchedImages images;
  if (!request.conversation) {
    images = co_await FetchImages(exchange, CollectImageURLs(request.messages), settings);
  }
  std::string client_model = request.model;
  const bool stream = request.stream;
  const bool tools = !request.tools.empty();
  const bool chat_completions = settings.cortex_api == CortexApi::kChatCompletions;
  const UpstreamTerms terms{OutputLimit(settings.models(), model), settings.cortex_api};
  Diagnostics diagnostics;
  auto built = BuildCortexRequest(std::move(request), std::move(model), images,
                                  settings.prompt_cache, diagnostics, terms);
  images.clear();  // what the conversion did not take is not needed any more
  for (const auto& note : diagnostics) GW_LOG("{}: {}", note.what, log::Escape(note.detail));
  if (!built) co_return Failure{built.error()};
  for (const auto& note : built->notes) GW_LOG("{} {}", tag, log::Escape(note));

  const std::string path = chat_completions ? settings.cortex_base_path + "/chat/completions"
                                            : std::string(kInferencePath);
  UpstreamCall call = AccountCall(exchange, settings, credentials, std::move(tag), path);
  call.model = std::move(client_model);
  call.upstream_model = built->request.Model;
  if (chat_completions) {
    ChatCompletionsBody body = WriteChatCompletionsBody(built->request, built->max_tool_calls);
    for (const auto& note : body.notes) GW_LOG("{} {}", call.tag, note);
    call.body = std::move(body.json);
    call.upstream_stream = true;
    call.end_marked = true;
  } else {
    call.body = ToJson(built->request);
  }
  call.tools = tools;
  call.max_tool_calls = built->max_tool_calls;
  call.stream = stream;
  co_return call;
}

asio::awaitable<void> ReplyUnreadable(http::Exchange& exchange, const std::string& upstream_error) {
  if (!upstream_error.empty()) {
    co_await ReplyError(exchange, 500, getErrorMessage(upstream_error), "server_error",
                        "API_ERROR");
  } else {
    co_await ReplyError(exchange, 500, kContactAdmin, "server_error", "PROCESSING_ERROR");
  }
}

asio::awaitable<BodyRead> ReadBody(upstream::Transfer& transfer, std::size_t limit) {
  BodyRead read;
  std::string piece;
  while (!(read.error = co_await transfer.Read(piece)) && !piece.empty()) {
    read.body.append(piece, 0, std::min(piece.size(), limit - read.body.size()));
    if (read.body.size() == limit) {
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
  co_return std::move(read.body);
}

int StatusForUpstreamError(int upstream_status) {
  if (upstream_status < 200 || upstream_status == 204 || upstream_status == 304) return 502;
  return upstream_status;
}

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

void PassRateLimitHeaders(http::Exchange& exchange, const upstream::Transfer& transfer) {
  for (const auto& [name, value] : transfer.headers()) {
    if (EqualsIgnoreCase(name, "Retry-After") || StartsWithIgnoreCase(name, "X-RateLimit-") ||
        StartsWithIgnoreCase(name, "RateLimit-") || EqualsIgnoreCase(name, "RateLimit")) {
      exchange.reply_headers().Set(name, value);
    }
  }
}

std::string_view PassRequestId(http::Exchange& exchange, const upstream::Transfer& transfer) {
  constexpr std::string_view kHeader = "X-Snowflake-Request-ID";
  const std::string_view id = transfer.header(kHeader);
  if (!id.empty()) exchange.reply_headers().Set(kHeader, std::string(id));
  EnsureRequestId(exchange, id);
  return id;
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
  co_await ReplyError(exchange, StatusForUpstreamError(status),
                      UpstreamErrorForClient(status, body), UpstreamErrorType(status), "API_ERROR");
}

}  // namespace gw::handlers
