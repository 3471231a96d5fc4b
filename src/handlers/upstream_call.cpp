#include "handlers/upstream_call.h"

#include <boost/asio/this_coro.hpp>

#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/schema.h"
#include "convert/tools.h"
#include "core/duration.h"
#include "core/text.h"
#include "handlers/errors.h"
#include "metrics/metrics.h"
#include "reply/upstream_reader.h"
#include "runtime/log.h"
#include "wire/credentials.h"
#include "wire/models.h"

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

upstream::Request UpstreamCall::MakeRequest(std::string_view accept,
                                            std::chrono::nanoseconds timeout) {
  upstream::Request request;
  request.method = body.empty() ? "GET" : "POST";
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
  return request;
}

UpstreamCall AccountCall(const http::Exchange& exchange, const Settings& settings,
                         const Credentials& credentials, std::string tag, std::string_view path) {
  UpstreamCall call;
  call.tag = std::move(tag);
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

void LogLeftOutCalls(const UpstreamCall& call, std::size_t count) {
  if (count == 0) return;
  GW_LOG("{} Left out {} tool call(s) of the reply: the request's tool_choice is none", call.tag,
         count);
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
  if (!call.tool_calls_allowed) {
    LogLeftOutCalls(call, whole.reply->tool_calls.size());
    whole.reply->tool_calls.clear();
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

std::string MapModel(std::string_view tag, const std::string& model, const Settings& settings) {
  if (auto alias = AliasFor(settings.model_aliases, model)) return std::string(*alias);
  if (auto upstream_name = ModelMap::Lookup(model)) return std::string(*upstream_name);
  if (auto undated = UndatedClaudeName(model)) return std::string(*undated);
  GW_LOG("{} Using unmapped model: {}", tag, log::Escape(model));
  return model;
}

namespace {

upstream::ImageLimits ImageLimitsFrom(const Settings& settings) {
  return upstream::ImageLimits{.max_bytes = settings.image_max_bytes,
                               .allow_private = settings.image_fetch_allow_private,
                               .max_count = settings.image_max_count,
                               .max_total_bytes = settings.image_max_total_bytes};
}

}  // namespace

asio::awaitable<std::vector<CortexMessage>> ConvertConversation(
    http::Exchange& exchange, const std::vector<OpenAIMessage>& messages, const Settings& settings,
    ReasoningForm reasoning) {
  ToolNames toolNameByCallID;
  for (const auto& message : messages) {
    if (message.Role != "assistant") continue;
    for (const auto& call : message.ToolCalls) toolNameByCallID[call.ID] = call.Function.Name;
  }
  // Downloads first, so that the conversion itself stays pure.
  FetchedImages images = co_await FetchImages(exchange, CollectImageURLs(messages), settings);
  CountImageUses(messages, images);
  std::vector<CortexMessage> converted;
  converted.reserve(messages.size());
  Diagnostics diagnostics;
  for (const auto& message : messages) {
    converted.push_back(
        ConvertOpenAIMessageToCortex(message, toolNameByCallID, images, diagnostics, reasoning));
  }
  images.clear();  // what the conversion did not take is not needed any more
  auto finished = FinishConversation(std::move(converted), true, &diagnostics);
  for (const auto& note : diagnostics) GW_LOG("{}: {}", note.what, log::Escape(note.detail));
  co_return finished;
}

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

std::vector<CortexMessage> FinishConversation(std::vector<CortexMessage> messages,
                                              bool gather_results, Diagnostics* diagnostics) {
  if (gather_results) messages = MergeAdjacentMessages(std::move(messages), diagnostics);
  std::vector<CortexMessage> normalised = FitRoleSequence(std::move(messages));
  // The upstream answers only the user's turn.
  if (!normalised.empty() && normalised.back().Role == "assistant") {
    normalised.push_back(CortexMessage{"user", "Continue.", {}});
  }
  return normalised;
}

namespace {

// Image detail levels are for OpenAI models; the upstream refuses them for the others.
void KeepImageDetailFor(std::string_view upstream_model, std::vector<CortexMessage>& messages) {
  if (IsOpenAIModel(upstream_model)) return;
  for (auto& message : messages) {
    for (auto& item : message.ContentList) {
      if (item.Details) item.Details->Detail.clear();
    }
  }
}

bool ForcesToolUse(const std::optional<CortexToolChoice>& choice) {
  return choice && (choice->Type == "required" || choice->Type == "tool");
}

}  // namespace

asio::awaitable<std::optional<UpstreamCall>> PrepareUpstreamCall(
    http::Exchange& exchange, const Settings& settings, const Credentials& credentials,
    std::string tag, ClientRequest request, ToolsFailureReply tools_failure) {
  CortexRequest cortex;
  cortex.Model = MapModel(tag, request.model, settings);
  const bool tools = !request.tools.empty();
  bool calls_allowed = true;
  if (tools) {
    auto converted_tools = ProcessToolsRequest(request.tools, request.tool_choice);
    if (!converted_tools) {
      co_await tools_failure(exchange, tag, converted_tools.error());
      co_return std::nullopt;
    }
    cortex.Tools = std::move(converted_tools->tools);
    cortex.ToolChoice = std::move(converted_tools->choice);
    calls_allowed = converted_tools->calls_allowed;
  }
  const ReasoningForm reasoning = IsClaudeModel(cortex.Model)   ? ReasoningForm::kAnthropic
                                  : IsOpenAIModel(cortex.Model) ? ReasoningForm::kOpenAI
                                                                : ReasoningForm::kNone;
  if (request.conversation) {
    FitReasoningItems(*request.conversation, reasoning);
    cortex.Messages = FinishConversation(std::move(*request.conversation), false);
  } else {
    cortex.Messages = co_await ConvertConversation(exchange, request.messages, settings, reasoning);
  }
  KeepImageDetailFor(cortex.Model, cortex.Messages);
  cortex.MaxTokens = ClampMaxTokens(request.max_tokens);
  // OpenAI clients send temperatures up to 2; the upstream takes 0 to 1.
  cortex.Temperature = std::clamp(request.temperature, 0.0, 1.0);
  if (request.top_p) cortex.TopP = std::clamp(*request.top_p, 0.0, 1.0);
  if (request.response_schema) {
    if (IsOpenAIModel(cortex.Model) && IsFreeFormObject(*request.response_schema)) {
      // OpenAI models need every object's properties listed; the client's prompt asks for JSON.
      GW_LOG("{} A free-form JSON object cannot be required of {}: sent without response_format",
             tag, log::Escape(cortex.Model));
    } else {
      cortex.ResponseSchema =
          CleanResponseSchema(std::move(*request.response_schema), IsOpenAIModel(cortex.Model));
    }
  }
  if (!request.effort_thinks && IsClaudeModel(cortex.Model)) request.reasoning_effort.clear();
  if (request.thinking_budget || !request.reasoning_effort.empty()) {
    auto reasoning =
        request.thinking_budget
            ? ReasoningForBudget(cortex.Model, *request.thinking_budget, cortex.MaxTokens)
            : ReasoningFor(cortex.Model, request.reasoning_effort, cortex.MaxTokens);
    cortex.ReasoningEffort = std::move(reasoning.effort);
    if (reasoning.thinking_budget && ForcesToolUse(cortex.ToolChoice)) {
      GW_LOG("{} Thinking left out: Claude does not think when a tool is forced", tag);
    } else if (reasoning.thinking_budget) {
      // Claude thinks only at temperature 1 and with its own top_p.
      cortex.ThinkingBudget = reasoning.thinking_budget;
      cortex.Temperature = 1;
      cortex.TopP.reset();
    }
  }

  if (request.client_cache_marks) {
    for (auto& tool : cortex.Tools) {
      const auto& marked = request.cache_marked_tools;
      if (std::find(marked.begin(), marked.end(), tool.ToolSpec.Name) != marked.end()) {
        tool.CacheControl = true;
      }
    }
    if (const int removed = LimitCacheBreakpoints(cortex); removed > 0) {
      GW_LOG("{} Left out the first {} of the client's cache breakpoints: the upstream takes {}",
             tag, removed, kMaxCacheBreakpoints);
    }
  } else if (settings.prompt_cache) {
    MarkCacheBreakpoints(cortex);
  }

  UpstreamCall call = AccountCall(exchange, settings, credentials, std::move(tag), kInferencePath);
  call.model = std::move(request.model);
  call.body = ToJson(cortex);
  call.tools = tools;
  call.tool_calls_allowed = calls_allowed;
  call.stream = request.stream;
  co_return call;
}

std::int64_t ClampMaxTokens(std::int64_t requested) {
  constexpr std::int64_t kMaxTokens = 16384;
  return requested >= 1 && requested < kMaxTokens ? requested : kMaxTokens;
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

std::string UpstreamErrorForClient(int upstream_status, std::string_view body) {
  if (StatusForUpstreamError(upstream_status) == 502 && body.empty()) {
    return "Bad gateway: upstream replied with status " + std::to_string(upstream_status);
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
