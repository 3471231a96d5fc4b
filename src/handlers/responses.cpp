// POST /v1/responses: the responses API on the same conversion and upstream call as chat.
#include <optional>

#include "calls/auth.h"
#include "calls/call_driver.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/upstream_call.h"
#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/responses_input.h"
#include "convert/tools.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "models/names.h"
#include "reply/responses_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// The responses API: what is particular to it; the call itself is the driver's.
struct ResponsesDialect {
  // The upstream call and what the response repeats of the request.
  struct Call {
    UpstreamCall upstream;
    ResponseEcho echo;
    std::vector<NamespacedFunction> namespaced;
  };
  using Request = ResponseRequest;
  static constexpr std::string_view kStreamMode = "Responses stream";
  static constexpr std::string_view kWholeMode = "Responses";
  static constexpr bool kApiKeyHeader = false;
  // A cut stream's code is one of those the OpenAI SDK's ResponseError names.
  static constexpr StreamFailureCodes kFailureCodes{
      .upstream_error = "server_error", .other = "server_error", .shutdown = "server_error"};

  static Result<Request> Read(std::string body) { return ReadResponseRequest(body); }
  static std::optional<std::string> OutOfBounds(const Request& request) {
    return RequestBoundsError(request.Model);
  }

  static asio::awaitable<void> RefuseBody(http::Exchange& exchange, std::string_view tag,
                                          const std::string& error) {
    co_await RefuseUnreadableBody(exchange, tag, error);
  }

  static asio::awaitable<void> RefuseTools(http::Exchange& exchange, std::string_view,
                                           const std::string& error) {
    GW_LOG("Tools processing error: {}", log::Escape(error));
    co_await ReplyError(exchange, 500, "Invalid tools format: " + error, "invalid_request_error",
                        "REQUEST_ERROR");
  }

  static asio::awaitable<std::optional<Call>> Prepare(http::Exchange& exchange,
                                                      const Settings& settings,
                                                      const Credentials& credentials,
                                                      std::string tag, Request request) {
    auto messages = BuildResponsesConversation(request);
    if (messages.empty()) {
      // Sent on, the upstream would answer a conversation it never saw.
      GW_LOG("{} Request has no messages", tag);
      co_await ReplyError(exchange, 400, "The request has no input messages",
                          "invalid_request_error", "BAD_REQUEST");
      co_return std::nullopt;
    }
    std::optional<json::Value> format;
    if (const auto& text = request.Echo.text; text && text->is_object()) {
      if (const auto* inner = text->get_object().if_contains("format")) format = *inner;
    }
    auto schema = StructuredOutputSchema(format, FormatForm::kResponses);
    std::string effort;
    if (const auto& reasoning = request.Echo.reasoning; reasoning && reasoning->is_object()) {
      const auto* value = reasoning->get_object().if_contains("effort");
      if (value != nullptr && value->is_string()) effort = value->get_string();
    }
    ResponseTools tools = UpstreamResponseTools(request);
    const auto& parallel = request.Echo.parallel_tool_calls;
    const bool one_call_at_a_time = parallel && parallel->is_bool() && !parallel->get_bool();
    const std::int64_t max_tokens =
        request.MaxOutputTokens != 0 ? request.MaxOutputTokens : request.MaxTokens;
    ClientRequest client{.model = std::move(request.Model),
                         .messages = std::move(messages),
                         .tools = std::move(tools.upstream),
                         .tool_choice = std::move(request.ToolChoice),
                         .max_tokens = max_tokens,
                         .temperature = request.Temperature,
                         .top_p = request.TopP,
                         .response_schema = std::move(schema),
                         .reasoning_effort = std::move(effort),
                         .parallel_tool_calls = !one_call_at_a_time,
                         .stream = request.Stream,
                         .prompt_cache_mode = std::move(request.PromptCacheMode)};
    auto call =
        co_await PrepareUpstreamCall(exchange, settings, credentials, tag, std::move(client));
    if (!call) {
      co_await RefuseTools(exchange, tag, call.error());
      co_return std::nullopt;
    }
    Call prepared{std::move(*call), std::move(request.Echo), std::move(tools.namespaced)};
    co_return prepared;
  }

  // No deadline: agent turns can be long. The call ends when the upstream does, when the client
  // leaves, or when the upstream has been silent for the idle limit.
  static CallLimits Begin(const Call&, const Settings& settings) {
    return CallLimits{.idle = settings.upstream_idle_timeout};
  }

  static ResponsesStreamTranslator MakeTranslator(const Call& prepared) {
    const UpstreamCall& call = prepared.upstream;
    return ResponsesStreamTranslator(call.model, &prepared.echo, prepared.namespaced,
                                     SystemSources(), call.max_tool_calls);
  }

  static std::string RenderWhole(const Call& prepared, const UpstreamReply& reply) {
    return ToJson(ResponseFrom(reply, prepared.upstream.model, &prepared.echo, prepared.namespaced,
                               SystemSources()));
  }

  // The log lines of this API's own: a failed call or reply says only what broke.
  static void LogEnd(const UpstreamCall& call, CallEnd end, CallPhase phase,
                     std::string_view detail) {
    const std::string_view mode = call.stream ? kStreamMode : kWholeMode;
    if (end == CallEnd::kCompleted) return;
    if (end == CallEnd::kClientGone || end == CallEnd::kCutByShutdown) {
      LogCallEnd(call, end, mode);
    } else if (phase == CallPhase::kStream) {
      GW_LOG("Stream processing error: {}", log::Escape(detail));
    } else if (end == CallEnd::kFailed) {
      GW_LOG("Request error: {}", log::Escape(detail));
    } else if (end == CallEnd::kUnreadable) {
      GW_LOG("Response processing error: {}", log::Escape(detail));
    } else {
      LogCallEnd(call, end, mode, detail);
    }
  }

  static void LogUpstreamError(const UpstreamCall& call, int status, std::string_view body,
                               std::string_view request_id) {
    GW_LOG("Upstream API error: status={}, endpoint={}, model={}, error={}{}{}", status, call.url,
           log::Escape(call.model), log::Escape(body),
           request_id.empty() ? "" : ", request_id=", log::Escape(request_id));
  }
};

}  // namespace

asio::awaitable<void> PostResponses(http::Exchange& exchange, const Settings& settings) {
  co_await ServeCall<ResponsesDialect>(exchange, settings);
}

}  // namespace gw::handlers
