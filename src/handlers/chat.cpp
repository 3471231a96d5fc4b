// POST /v1/chat/completions: credentials, request conversion, the upstream call, and the reply,
// streamed frame by frame or aggregated into one completion.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>

#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/tools.h"
#include "core/duration.h"
#include "handlers/auth.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "handlers/relay.h"
#include "handlers/upstream_call.h"
#include "metrics/metrics.h"
#include "reply/chat_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "upstream/images.h"
#include "wire/credentials.h"
#include "wire/models.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// How the log lines name the two kinds of call.
constexpr std::string_view kStreamMode = "Stream";
constexpr std::string_view kWholeMode = "Non-stream";

asio::awaitable<void> ReplyStream(http::Exchange& exchange, const UpstreamCall& call,
                                  upstream::Transfer& transfer) {
  ChatStreamTranslator translator(call.tools, call.model, SystemSources(), call.tool_calls_allowed,
                                  call.include_usage);
  const auto log_ending = [&call, &translator](const StreamEnding& ending) {
    LogLeftOutCalls(call, translator.left_out_calls());
    switch (ending.kind) {
      case StreamEnding::Kind::kEnded:
        GW_LOG("{} Stream request completed successfully, duration={}", call.tag, ending.took);
        break;
      case StreamEnding::Kind::kTimedOut:
        GW_LOG("{} Stream first byte timeout after {}", call.tag, ending.took);
        break;
      case StreamEnding::Kind::kUpstreamError:
      case StreamEnding::Kind::kFailed:
        GW_LOG("{} Stream processing error after {}: {}", call.tag, ending.took,
               log::Escape(ending.why));
        break;
      case StreamEnding::Kind::kClientGone:
        GW_LOG("{} Stream request canceled by client after {}", call.tag, ending.took);
        break;
      case StreamEnding::Kind::kCutByShutdown:
        GW_LOG("{} Stream request cut by shutdown after {}", call.tag, ending.took);
        break;
    }
  };
  constexpr StreamFailureCodes kCodes{.upstream_error = "API_ERROR", .other = "STREAM_ERROR"};
  co_await RelayStream(exchange, call, transfer, translator, kCodes, log_ending);
}

asio::awaitable<void> ReplyWhole(http::Exchange& exchange, const UpstreamCall& call,
                                 upstream::Transfer& transfer, std::size_t limit) {
  WholeReply whole = co_await ReadWholeReply(exchange, call, transfer, limit);
  if (whole.end) {
    co_await ReplyWholeFailure(exchange, call, whole, kWholeMode);
    co_return;
  }
  const UpstreamReply& reply = *whole.reply;
  GW_LOG("{} Non-stream request completed successfully, duration={}", call.tag,
         FormatDuration(std::chrono::steady_clock::now() - call.start));
  const auto completion = ChatCompletionFrom(reply, call.model, call.tools, SystemSources());
  metrics::CountTokens(completion.Usage->PromptTokens, completion.Usage->CompletionTokens);
  co_await exchange.ReplyJson(200, ToJson(completion));
}

asio::awaitable<void> ReplyToolsFailure(http::Exchange& exchange, std::string_view tag,
                                        const std::string& error) {
  GW_LOG("{} Tools processing error: {}", tag, error);
  co_await ReplyError(exchange, 500, kContactAdmin, "invalid_request_error", "REQUEST_ERROR");
}

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone (with their frame) before a reply that may stream for minutes begins.
// Empty when the client has been answered already.
asio::awaitable<std::optional<UpstreamCall>> PrepareChatCall(http::Exchange& exchange,
                                                             const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange);
  if (!credentials) co_return std::nullopt;
  auto request = ReadChatCompletionRequest(exchange.TakeBody());
  if (!request) {
    co_await ReplyError(exchange, 500, "Invalid request body", "invalid_request_error",
                        "BAD_REQUEST");
    co_return std::nullopt;
  }
  auto schema = StructuredOutputSchema(request->ResponseFormat, FormatForm::kChat);
  const std::int64_t max_tokens =
      request->MaxCompletionTokens != 0 ? request->MaxCompletionTokens : request->MaxTokens;
  ClientRequest client{.model = std::move(request->Model),
                       .messages = std::move(request->Messages),
                       .tools = std::move(request->Tools),
                       .tool_choice = std::move(request->ToolChoice),
                       .max_tokens = max_tokens,
                       .temperature = request->Temperature,
                       .top_p = request->TopP,
                       .response_schema = std::move(schema),
                       .reasoning_effort = std::move(request->ReasoningEffort),
                       .stream = request->Stream};
  const bool include_usage = request->IncludeUsage;
  auto call = co_await PrepareUpstreamCall(exchange, settings, *credentials,
                                           "[" + credentials->account + "]", std::move(client),
                                           ReplyToolsFailure);
  if (call) call->include_usage = include_usage;
  co_return call;
}

}  // namespace

asio::awaitable<void> ChatCompletions(http::Exchange& exchange, const Settings& settings) {
  auto prepared = co_await PrepareChatCall(exchange, settings);
  if (!prepared) co_return;
  const UpstreamCall& call = *prepared;
  const std::string_view mode = call.stream ? kStreamMode : kWholeMode;
  const auto timeout = call.stream ? GetStreamTimeout() : GetNonStreamTimeout();
  GW_LOG("{} {} request start, model={}, timeout={}", call.tag, mode, log::Escape(call.model),
         FormatDuration(timeout));
  auto& context = *co_await CurrentContext();
  upstream::Transfer transfer(
      context,
      prepared->MakeRequest(call.stream ? "text/event-stream" : "application/json", timeout));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });

  const auto error = co_await AwaitUpstreamHead(call, transfer);
  exchange.ReleaseRequestMemory();  // the upstream has the request
  if (error) {
    co_await ReplyCallEnd(exchange, call, CallEndOf(error, exchange, false), mode,
                          transfer.error_text());
    co_return;
  }
  if (transfer.status() != 200) {
    co_await ReplyUpstreamError(exchange, call, transfer);
    co_return;
  }
  PassRequestId(exchange, transfer);
  if (call.stream) {
    co_await ReplyStream(exchange, call, transfer);
  } else {
    co_await ReplyWhole(exchange, call, transfer,
                        static_cast<std::size_t>(settings.upstream_reply_max_bytes));
  }
}

}  // namespace gw::handlers
