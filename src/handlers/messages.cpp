// POST /v1/messages and /v1/messages/count_tokens: Anthropic's Messages API on the same
// preparation, upstream call and relay as the OpenAI routes, answered in Anthropic's shapes.
#include <optional>

#include "convert/anthropic_input.h"
#include "core/duration.h"
#include "handlers/auth.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "handlers/relay.h"
#include "handlers/upstream_call.h"
#include "metrics/metrics.h"
#include "reply/messages_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/anthropic.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamMode = "Messages stream";
constexpr std::string_view kWholeMode = "Messages";

void LogDiagnostics(const Diagnostics& diagnostics) {
  for (const auto& note : diagnostics) GW_LOG("{}: {}", note.what, log::Escape(note.detail));
}

asio::awaitable<void> ReplyStream(http::Exchange& exchange, const UpstreamCall& call,
                                  upstream::Transfer& transfer,
                                  std::chrono::milliseconds ping_interval) {
  MessagesStreamTranslator translator(call.model, SystemSources(), call.tool_calls_allowed);
  const auto log_ending = [&call, &translator](const StreamEnding& ending) {
    LogLeftOutCalls(call, translator.left_out_calls());
    if (!translator.saw_content()) GW_LOG("Warning: No content or tool calls in response");
    LogStreamEnding(call, ending, kStreamMode);
  };
  constexpr StreamFailureCodes kCodes{.upstream_error = "api_error", .other = "api_error"};
  co_await RelayStream(exchange, call, transfer, translator, kCodes, log_ending, ping_interval);
}

asio::awaitable<void> ReplyWhole(http::Exchange& exchange, const UpstreamCall& call,
                                 upstream::Transfer& transfer, std::size_t limit) {
  WholeReply whole = co_await ReadWholeReply(exchange, call, transfer, limit);
  if (whole.end) {
    co_await ReplyWholeFailure(exchange, call, whole, kWholeMode);
    co_return;
  }
  const UpstreamReply& reply = *whole.reply;
  GW_LOG("{} Messages request completed successfully, duration={}", call.tag,
         FormatDuration(std::chrono::steady_clock::now() - call.start));
  Diagnostics diagnostics;
  const AnthropicMessage message =
      AnthropicMessageFrom(reply, call.model, SystemSources(), diagnostics);
  LogDiagnostics(diagnostics);
  metrics::CountTokens(message.usage.input_tokens + message.usage.cache_read_input_tokens +
                           message.usage.cache_creation_input_tokens,
                       message.usage.output_tokens);
  co_await exchange.ReplyJson(200, ToJson(message));
}

asio::awaitable<void> ReplyToolsFailure(http::Exchange& exchange, std::string_view tag,
                                        const std::string& error) {
  GW_LOG("{} Tools processing error: {}", tag, log::Escape(error));
  co_await ReplyError(exchange, 400, "tools: " + error, "invalid_request_error", "REQUEST_ERROR");
}

asio::awaitable<void> ReplyInvalid(http::Exchange& exchange, std::string_view tag,
                                   const std::string& error) {
  GW_LOG("{} Invalid Messages request: {}", tag, log::Escape(error));
  co_await ReplyError(exchange, 400, error, "invalid_request_error", "BAD_REQUEST");
}

// The effort of adaptive thinking as the shared reasoning settings name it.
std::string AdaptiveEffort(std::string_view effort) {
  if (effort == "low" || effort == "medium" || effort == "high") return std::string(effort);
  return "high";  // the API's default, and "max"
}

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone before a reply that may stream for minutes begins. Empty when the client
// has been answered already.
asio::awaitable<std::optional<UpstreamCall>> PrepareMessagesCall(http::Exchange& exchange,
                                                                 const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange, true);
  if (!credentials) co_return std::nullopt;
  const std::string tag = "[" + credentials->account + "]";
  auto request = ReadAnthropicRequest(exchange.TakeBody());
  if (!request) {
    co_await ReplyInvalid(exchange, tag, request.error());
    co_return std::nullopt;
  }
  if (request->messages.empty()) {
    co_await ReplyInvalid(exchange, tag, "messages: at least one message is required");
    co_return std::nullopt;
  }
  AnthropicTools tools = ConvertAnthropicTools(*request);
  if (!tools.left_out.empty()) {
    std::string names;
    for (const auto& name : tools.left_out) names += (names.empty() ? "" : ", ") + name;
    GW_LOG("{} Left out tools the upstream cannot run: {}", tag, log::Escape(names));
  }
  if (!request->stop_sequences.empty()) {
    GW_LOG("{} stop_sequences left out: the upstream has no stop sequences", tag);
  }

  FetchedImages images =
      co_await FetchImages(exchange, CollectAnthropicImageURLs(*request), settings);
  CountAnthropicImageUses(*request, images);
  Diagnostics diagnostics;
  auto conversation = ConvertAnthropicConversation(*request, images, diagnostics);
  LogDiagnostics(diagnostics);
  images.clear();
  if (!conversation) {
    co_await ReplyInvalid(exchange, tag, conversation.error());
    co_return std::nullopt;
  }

  std::optional<std::int64_t> budget;
  std::string effort;
  if (request->thinking == "enabled") budget = request->thinking_budget;
  if (request->thinking == "adaptive") effort = AdaptiveEffort(request->effort);
  // An effort without thinking asks how hard to work, not to think: OpenAI models take it as
  // their reasoning effort.
  const bool effort_alone = request->thinking.empty() && !request->effort.empty();
  if (effort_alone) effort = AdaptiveEffort(request->effort);
  const bool cache_marks = HasClientCacheMarks(*request);
  ClientRequest client{.model = std::move(request->model),
                       .messages = {},
                       .tools = std::move(tools.tools),
                       .tool_choice = ChatToolChoice(request->tool_choice),
                       .max_tokens = request->max_tokens,
                       // The API's default temperature is 1.
                       .temperature = request->temperature.value_or(1.0),
                       .top_p = request->top_p,
                       .response_schema = std::nullopt,
                       .reasoning_effort = std::move(effort),
                       .effort_thinks = !effort_alone,
                       .thinking_budget = budget,
                       .stream = request->stream,
                       .conversation = std::move(*conversation),
                       .client_cache_marks = cache_marks,
                       .cache_marked_tools = std::move(tools.cache_marked)};
  co_return co_await PrepareUpstreamCall(exchange, settings, *credentials, tag, std::move(client),
                                         ReplyToolsFailure);
}

}  // namespace

asio::awaitable<void> PostMessages(http::Exchange& exchange, const Settings& settings) {
  auto call = co_await PrepareMessagesCall(exchange, settings);
  if (!call) co_return;

  // As on the responses route: agent turns can be long, so the call ends when the upstream does,
  // when the client leaves, or when the upstream has been silent for the idle limit.
  auto& context = *co_await CurrentContext();
  auto request = call->MakeRequest(call->stream ? "text/event-stream" : "application/json",
                                   std::chrono::nanoseconds::max());
  request.idle_timeout = settings.responses_idle_timeout;
  upstream::Transfer transfer(context, std::move(request));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });
  const auto error = co_await AwaitUpstreamHead(*call, transfer);
  exchange.ReleaseRequestMemory();  // the upstream has the request
  if (error) {
    const auto mode = call->stream ? kStreamMode : kWholeMode;
    co_await ReplyCallEnd(exchange, *call, CallEndOf(error, exchange, false), mode,
                          transfer.error_text());
    co_return;
  }
  if (transfer.status() != 200) {
    co_await ReplyUpstreamError(exchange, *call, transfer);
    co_return;
  }
  PassRequestId(exchange, transfer);
  if (call->stream) {
    co_await ReplyStream(exchange, *call, transfer, settings.stream_ping_interval);
  } else {
    co_await ReplyWhole(exchange, *call, transfer,
                        static_cast<std::size_t>(settings.upstream_reply_max_bytes));
  }
}

asio::awaitable<void> CountMessageTokens(http::Exchange& exchange) {
  const auto credentials = co_await RequireKey(exchange, true);
  if (!credentials) co_return;
  const std::string tag = "[" + credentials->account + "]";
  auto request = ReadAnthropicRequest(exchange.TakeBody());
  if (!request) {
    co_await ReplyInvalid(exchange, tag, request.error());
    co_return;
  }
  std::string body = R"({"input_tokens":)";
  body += std::to_string(EstimateInputTokens(*request));
  body += '}';
  co_await exchange.ReplyJson(200, std::move(body));
}

}  // namespace gw::handlers
