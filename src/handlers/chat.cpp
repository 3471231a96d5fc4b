// POST /v1/chat/completions: credentials, request conversion, the upstream call, and the reply,
// streamed frame by frame or aggregated into one completion.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>

#include "calls/auth.h"
#include "calls/call_driver.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/upstream_call.h"
#include "convert/messages.h"
#include "convert/request_options.h"
#include "convert/tools.h"
#include "core/duration.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "models/names.h"
#include "reply/chat_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "upstream/images.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// Chat completions: what is particular to this API; the call itself is the driver's.
struct ChatDialect {
  struct Call {
    UpstreamCall upstream;
  };
  using Request = ChatCompletionRequest;
  static constexpr std::string_view kStreamMode = "Stream";
  static constexpr std::string_view kWholeMode = "Non-stream";
  static constexpr bool kApiKeyHeader = false;
  static constexpr StreamFailureCodes kFailureCodes{.upstream_error = "API_ERROR",
                                                    .other = "STREAM_ERROR"};

  static Result<Request> Read(std::string body) { return ReadChatCompletionRequest(body); }
  static std::optional<std::string> OutOfBounds(const Request& request) {
    return RequestBoundsError(request.Model, request.Stop);
  }

  static asio::awaitable<void> RefuseBody(http::Exchange& exchange, std::string_view tag,
                                          const std::string& error) {
    co_await RefuseUnreadableBody(exchange, tag, error);
  }

  static asio::awaitable<void> RefuseTools(http::Exchange& exchange, std::string_view tag,
                                           const std::string& error) {
    GW_LOG("{} Tools processing error: {}", tag, log::Escape(error));
    co_await ReplyError(exchange, 500, kContactAdmin, "invalid_request_error", "REQUEST_ERROR");
  }

  static asio::awaitable<std::optional<Call>> Prepare(http::Exchange& exchange,
                                                      const Settings& settings,
                                                      const Credentials& credentials,
                                                      std::string tag, Request request) {
    auto schema = StructuredOutputSchema(request.ResponseFormat, FormatForm::kChat);
    const std::int64_t max_tokens =
        request.MaxCompletionTokens != 0 ? request.MaxCompletionTokens : request.MaxTokens;
    ClientRequest client{.model = std::move(request.Model),
                         .messages = std::move(request.Messages),
                         .tools = std::move(request.Tools),
                         .tool_choice = std::move(request.ToolChoice),
                         .max_tokens = max_tokens,
                         .temperature = request.Temperature,
                         .top_p = request.TopP,
                         .response_schema = std::move(schema),
                         .reasoning_effort = std::move(request.ReasoningEffort),
                         .parallel_tool_calls = request.ParallelToolCalls,
                         .stream = request.Stream,
                         .prompt_cache_mode = std::move(request.PromptCacheMode)};
    auto call =
        co_await PrepareUpstreamCall(exchange, settings, credentials, tag, std::move(client));
    if (!call) {
      co_await RefuseTools(exchange, tag, call.error());
      co_return std::nullopt;
    }
    call->include_usage = request.IncludeUsage;
    call->stop_sequences = std::move(request.Stop);
    co_return Call{std::move(*call)};
  }

  // A deadline for the whole call, logged with the call's start.
  static CallLimits Begin(const Call& prepared, const Settings& settings) {
    const UpstreamCall& call = prepared.upstream;
    const auto timeout = call.stream ? settings.stream_timeout : settings.non_stream_timeout;
    GW_LOG("{} {} request start, model={}, timeout={}", call.tag,
           call.stream ? kStreamMode : kWholeMode, log::Escape(call.model),
           FormatDuration(timeout));
    return CallLimits{.deadline = timeout};
  }

  static ChatStreamTranslator MakeTranslator(const Call& prepared) {
    const UpstreamCall& call = prepared.upstream;
    return ChatStreamTranslator(call.tools, call.model, SystemSources(), call.max_tool_calls,
                                call.include_usage, call.stop_sequences);
  }

  static std::string RenderWhole(const Call& prepared, const UpstreamReply& reply) {
    const UpstreamCall& call = prepared.upstream;
    return ToJson(ChatCompletionFrom(reply, call.model, call.tools, SystemSources()));
  }

  static void LogEnd(const UpstreamCall& call, CallEnd end, CallPhase phase,
                     std::string_view detail) {
    const std::string_view mode = call.stream ? kStreamMode : kWholeMode;
    const std::string took = FormatDuration(std::chrono::steady_clock::now() - call.start);
    if (end == CallEnd::kUnreadable) {
      GW_LOG("{} {} processing error after {}: {}", call.tag, mode, took, log::Escape(detail));
    } else if (end == CallEnd::kTimedOut && phase == CallPhase::kStream) {
      GW_LOG("{} Stream first byte timeout after {}", call.tag, took);
    } else {
      LogCallEnd(call, end, mode, detail);
    }
  }

  static void LogUpstreamError(const UpstreamCall& call, int status, std::string_view body,
                               std::string_view request_id) {
    handlers::LogUpstreamError(call, status, body, request_id);
  }
};

}  // namespace

asio::awaitable<void> ChatCompletions(http::Exchange& exchange, const Settings& settings) {
  co_await ServeCall<ChatDialect>(exchange, settings);
}

}  // namespace gw::handlers
