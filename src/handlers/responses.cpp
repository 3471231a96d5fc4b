// POST /v1/responses: the responses API on the same conversion and upstream call as chat.
#include <optional>

#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/responses_input.h"
#include "convert/tools.h"
#include "handlers/auth.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "handlers/relay.h"
#include "handlers/upstream_call.h"
#include "metrics/metrics.h"
#include "reply/responses_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// How the log lines name the two kinds of call.
constexpr std::string_view kStreamMode = "Responses stream";
constexpr std::string_view kWholeMode = "Responses";

// The upstream call and what the response repeats of the request.
struct ResponsesCall {
  UpstreamCall call;
  ResponseEcho echo;
  std::vector<NamespacedFunction> namespaced;
};

asio::awaitable<void> ReplyStream(http::Exchange& exchange, const ResponsesCall& prepared,
                                  upstream::Transfer& transfer) {
  const UpstreamCall& call = prepared.call;
  ResponsesStreamTranslator translator(call.model, &prepared.echo, prepared.namespaced,
                                       SystemSources(), call.tool_calls_allowed);
  const auto log_ending = [&call, &translator](const StreamEnding& ending) {
    LogLeftOutCalls(call, translator.left_out_calls());
    if (!translator.saw_content()) GW_LOG("Warning: No content or tool calls in response");
    if (ending.kind == StreamEnding::Kind::kClientGone) {
      GW_LOG("{} Responses stream request canceled by client after {}", call.tag, ending.took);
    } else if (ending.kind == StreamEnding::Kind::kCutByShutdown) {
      GW_LOG("{} Responses stream request cut by shutdown after {}", call.tag, ending.took);
    } else if (ending.kind != StreamEnding::Kind::kEnded) {
      GW_LOG("Stream processing error: {}", log::Escape(ending.why));
    }
  };
  constexpr StreamFailureCodes kCodes{.upstream_error = "server_error", .other = "server_error"};
  co_await RelayStream(exchange, call, transfer, translator, kCodes, log_ending);
}

asio::awaitable<void> ReplyWhole(http::Exchange& exchange, const ResponsesCall& prepared,
                                 upstream::Transfer& transfer, std::size_t limit) {
  const UpstreamCall& call = prepared.call;
  WholeReply whole = co_await ReadWholeReply(exchange, call, transfer, limit);
  if (whole.end) {
    co_await ReplyWholeFailure(exchange, call, whole, kWholeMode);
    co_return;
  }
  const UpstreamReply& reply = *whole.reply;
  const Response response =
      ResponseFrom(reply, call.model, &prepared.echo, prepared.namespaced, SystemSources());
  metrics::CountTokens(response.Usage->InputTokens, response.Usage->OutputTokens);
  co_await exchange.ReplyJson(200, ToJson(response));
}

asio::awaitable<void> ReplyToolsFailure(http::Exchange& exchange, std::string_view,
                                        const std::string& error) {
  GW_LOG("Tools processing error: {}", error);
  co_await ReplyError(exchange, 500, "Invalid tools format: " + error, "invalid_request_error",
                      "REQUEST_ERROR");
}

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone (with their frame) before a reply that may stream for minutes begins.
// Empty when the client has been answered already.
asio::awaitable<std::optional<ResponsesCall>> PrepareResponsesCall(http::Exchange& exchange,
                                                                   const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange);
  if (!credentials) co_return std::nullopt;
  const std::string tag = "[" + credentials->account + "]";
  auto request = ReadResponseRequest(exchange.TakeBody());
  if (!request) {
    GW_LOG("{} Failed to parse request body: {}", tag, log::Escape(request.error()));
    co_await ReplyError(exchange, 500, "Invalid request body", "invalid_request_error",
                        "BAD_REQUEST");
    co_return std::nullopt;
  }
  auto messages = BuildResponsesConversation(*request);
  if (messages.empty()) {
    // Sent on, the upstream would answer a conversation it never saw.
    GW_LOG("{} Request has no messages", tag);
    co_await ReplyError(exchange, 400, "The request has no input messages", "invalid_request_error",
                        "BAD_REQUEST");
    co_return std::nullopt;
  }
  std::optional<json::Value> format;
  if (const auto& text = request->Echo.text; text && text->is_object()) {
    if (const auto* inner = text->get_object().if_contains("format")) format = *inner;
  }
  auto schema = StructuredOutputSchema(format, FormatForm::kResponses);
  std::string effort;
  if (const auto& reasoning = request->Echo.reasoning; reasoning && reasoning->is_object()) {
    const auto* value = reasoning->get_object().if_contains("effort");
    if (value != nullptr && value->is_string()) effort = value->get_string();
  }
  ResponseTools tools = UpstreamResponseTools(*request);
  const std::int64_t max_tokens =
      request->MaxOutputTokens != 0 ? request->MaxOutputTokens : request->MaxTokens;
  ClientRequest client{.model = std::move(request->Model),
                       .messages = std::move(messages),
                       .tools = std::move(tools.upstream),
                       .tool_choice = std::move(request->ToolChoice),
                       .max_tokens = max_tokens,
                       .temperature = request->Temperature,
                       .top_p = request->TopP,
                       .response_schema = std::move(schema),
                       .reasoning_effort = std::move(effort),
                       .stream = request->Stream};
  auto call = co_await PrepareUpstreamCall(exchange, settings, *credentials, tag, std::move(client),
                                           ReplyToolsFailure);
  if (!call) co_return std::nullopt;
  ResponsesCall prepared{std::move(*call), std::move(request->Echo), std::move(tools.namespaced)};
  co_return prepared;
}

}  // namespace

asio::awaitable<void> PostResponses(http::Exchange& exchange, const Settings& settings) {
  auto prepared = co_await PrepareResponsesCall(exchange, settings);
  if (!prepared) co_return;
  UpstreamCall& call = prepared->call;

  // No deadline here: agent turns can be long. The call ends when the upstream does, when the
  // client leaves, or when the upstream has been silent for the idle limit.
  auto& context = *co_await CurrentContext();
  auto request = call.MakeRequest(call.stream ? "text/event-stream" : "application/json",
                                  std::chrono::nanoseconds::max());
  request.idle_timeout = settings.responses_idle_timeout;
  upstream::Transfer transfer(context, std::move(request));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });
  const auto error = co_await AwaitUpstreamHead(call, transfer);
  exchange.ReleaseRequestMemory();  // the upstream has the request
  if (error) {
    const auto mode = call.stream ? kStreamMode : kWholeMode;
    co_await ReplyCallEnd(exchange, call, CallEndOf(error, exchange, false), mode,
                          transfer.error_text());
    co_return;
  }
  if (transfer.status() != 200) {
    const std::string body = co_await ReadErrorBody(transfer);
    const int status = transfer.status();
    const std::string_view request_id = PassRequestId(exchange, transfer);
    GW_LOG("Upstream API error: status={}, endpoint={}, model={}, error={}{}{}", status, call.url,
           log::Escape(call.model), log::Escape(body),
           request_id.empty() ? "" : ", request_id=", log::Escape(request_id));
    PassRateLimitHeaders(exchange, transfer);
    co_await ReplyError(exchange, StatusForUpstreamError(status),
                        UpstreamErrorForClient(status, body), UpstreamErrorType(status),
                        "API_ERROR");
    co_return;
  }
  PassRequestId(exchange, transfer);
  if (call.stream) {
    co_await ReplyStream(exchange, *prepared, transfer);
  } else {
    co_await ReplyWhole(exchange, *prepared, transfer,
                        static_cast<std::size_t>(settings.upstream_reply_max_bytes));
  }
}

}  // namespace gw::handlers
