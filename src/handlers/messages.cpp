// POST /v1/messages and /v1/messages/count_tokens: Anthropic's Messages API on the same
// preparation, upstream call and relay as the OpenAI routes, answered in Anthropic's shapes.
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "backends/backend.h"
#include "backends/messages/relay.h"
#include "backends/messages/request_writer.h"
#include "calls/auth.h"
#include "calls/call_driver.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/upstream_call.h"
#include "convert/anthropic_input.h"
#include "convert/request_options.h"
#include "core/duration.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "models/names.h"
#include "reply/messages_stream.h"
#include "runtime/ids.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/anthropic.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

void LogDiagnostics(const Diagnostics& diagnostics) {
  for (const auto& note : diagnostics) GW_LOG("{}: {}", note.what, log::Escape(note.detail));
}

asio::awaitable<void> ReplyInvalid(http::Exchange& exchange, std::string_view tag,
                                   const std::string& error) {
  GW_LOG("{} Invalid Messages request: {}", tag, log::Escape(error));
  co_await ReplyError(exchange, 400, error, "invalid_request_error", "BAD_REQUEST");
}

// The effort of adaptive thinking as the shared reasoning settings name it (each model then gets
// the nearest of its own levels).
std::string AdaptiveEffort(std::string_view effort) {
  for (const std::string_view level : {"low", "medium", "high", "xhigh", "max"}) {
    if (effort == level) return std::string(effort);
  }
  return "high";  // the API's default
}

// The Messages API: what is particular to it; the call itself is the driver's.
struct MessagesDialect {
  struct Call {
    UpstreamCall upstream;
    std::int64_t estimated_input_tokens = 0;  // the count_tokens estimate, for message_start
    bool thinking_omitted = false;            // thinking.display "omitted": signatures only
    bool pass_through = false;  // the Messages endpoint's own reply, passed on as it comes
  };
  using Request = AnthropicRequest;
  static constexpr std::string_view kStreamMode = "Messages stream";
  static constexpr std::string_view kWholeMode = "Messages";
  static constexpr bool kApiKeyHeader = true;
  static constexpr StreamFailureCodes kFailureCodes{.upstream_error = "api_error",
                                                    .other = "api_error"};

  static Result<Request> Read(std::string body) { return ReadAnthropicRequest(body); }
  static std::optional<std::string> OutOfBounds(const Request& request) {
    return RequestBoundsError(request.model, request.stop_sequences);
  }

  static asio::awaitable<void> RefuseBody(http::Exchange& exchange, std::string_view tag,
                                          const std::string& error) {
    co_await ReplyInvalid(exchange, tag, error);
  }

  static asio::awaitable<void> RefuseTools(http::Exchange& exchange, std::string_view tag,
                                           const std::string& error) {
    GW_LOG("{} Tools processing error: {}", tag, log::Escape(error));
    co_await ReplyError(exchange, 400, "tools: " + error, "invalid_request_error", "REQUEST_ERROR");
  }

  static asio::awaitable<std::optional<Call>> Prepare(http::Exchange& exchange,
                                                      const Settings& settings,
                                                      const Credentials& credentials,
                                                      std::string tag, Request request);

  // As on the responses route: agent turns can be long, so the call ends when the upstream does,
  // when the client leaves, or when the upstream has been silent for the idle limit; pings keep
  // the stream open meanwhile.
  static CallLimits Begin(const Call&, const Settings& settings) {
    return CallLimits{.idle = settings.upstream_idle_timeout,
                      .ping_interval = settings.stream_ping_interval};
  }

  static MessagesStreamTranslator MakeTranslator(const Call& prepared) {
    const UpstreamCall& call = prepared.upstream;
    return MessagesStreamTranslator(call.model, SystemSources(),
                                    {.max_calls = call.max_tool_calls,
                                     .stop_sequences = call.stop_sequences,
                                     .estimated_input_tokens = prepared.estimated_input_tokens,
                                     .thinking_omitted = prepared.thinking_omitted});
  }

  static MessagesPassThrough MakePassThrough(const Call& prepared) {
    return MessagesPassThrough(prepared.upstream.model);
  }

  static PassedMessage PassWhole(const Call& prepared, std::string_view body) {
    return PassMessagesDocument(body, prepared.upstream.model);
  }

  static std::string RenderWhole(const Call& prepared, const UpstreamReply& reply) {
    Diagnostics diagnostics;
    const AnthropicMessage message = AnthropicMessageFrom(
        reply, prepared.upstream.model, SystemSources(), diagnostics, prepared.thinking_omitted);
    LogDiagnostics(diagnostics);
    return ToJson(message);
  }

  static void LogEnd(const UpstreamCall& call, CallEnd end, CallPhase, std::string_view detail) {
    LogCallEnd(call, end, call.stream ? kStreamMode : kWholeMode, detail);
  }

  static void LogUpstreamError(const UpstreamCall& call, int status, std::string_view body,
                               std::string_view request_id) {
    handlers::LogUpstreamError(call, status, body, request_id);
  }
};

// Logs that a request member or beta token (`kind` `name`) was left out, the first time it comes
// in this process (a bounded set of names, each cut to 128 bytes: past it nothing more is said, so
// made-up names cost no memory).
void LogLeftOutOnce(std::string_view kind, std::string_view name) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  const std::string key = std::string(kind) + " " + std::string(name.substr(0, 128));
  {
    const std::lock_guard guard(lock);
    if (said.size() >= 256 || said.contains(key)) return;
    said.insert(key);
  }
  GW_LOG("Left out the {}: the Messages endpoint does not document it", log::Escape(key));
}

// The client's request as itself, to the Messages endpoint.
asio::awaitable<MessagesDialect::Call> PreparePassThrough(http::Exchange& exchange,
                                                          const Settings& settings,
                                                          const Credentials& credentials,
                                                          std::string tag, AnthropicRequest request,
                                                          std::string model) {
  for (const auto& member : request.unread_members) LogLeftOutOnce("request member", member);
  std::vector<std::string> left_out_betas;
  const std::string betas =
      KeptBetaTokens(exchange.request().headers.Get("anthropic-beta"), left_out_betas);
  for (const auto& token : left_out_betas) LogLeftOutOnce("anthropic-beta token", token);
  FetchedImages images =
      co_await FetchImages(exchange, CollectAnthropicImageURLs(request), settings);
  const bool stream = request.stream;
  const bool thinking_omitted = request.thinking_display == "omitted";
  std::string client_model = request.model;
  const MessagesTerms terms{.model = model,
                            .max_output = OutputLimit(settings.models(), model),
                            .prompt_cache = settings.prompt_cache,
                            .images = &images,
                            // Base64 takes four bytes for three.
                            .image_bytes = settings.image_max_total_bytes / 3 * 4 + 4};
  MessagesBody body = WriteMessagesPassThrough(std::move(request), terms);
  images.clear();
  for (const auto& note : body.notes) GW_LOG("{} {}", tag, log::Escape(note));
  for (const auto& member : body.undocumented) LogLeftOutOnce("request member", member);
  UpstreamCall call = AccountCall(exchange, settings, credentials, std::move(tag),
                                  CompletionsPath(CortexApi::kMessages, settings.cortex_base_path));
  call.api = CortexApi::kMessages;
  call.model = std::move(client_model);
  call.upstream_model = std::move(model);
  call.body = std::move(body.json);
  call.stream = stream;
  if (!betas.empty()) call.headers.push_back("anthropic-beta: " + betas);
  AddCallHeaders(exchange, call);
  co_return MessagesDialect::Call{std::move(call), 0, thinking_omitted, true};
}

asio::awaitable<std::optional<MessagesDialect::Call>> MessagesDialect::Prepare(
    http::Exchange& exchange, const Settings& settings, const Credentials& credentials,
    std::string tag, Request request) {
  if (request.messages.empty()) {
    co_await ReplyInvalid(exchange, tag, "messages: at least one message is required");
    co_return std::nullopt;
  }
  std::string model = co_await ResolveModel(exchange, settings, credentials, tag, request.model);
  if (settings.drop_billing_line && DropBillingLine(request)) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      GW_LOG(
          "Leaving Claude Code's per-request billing line out of system prompts, so their "
          "prompt cache can hit (CLAUDE_CODE_BILLING_LINE=keep sends it)");
    }
  }
  if (ApiForModel(settings.cortex_api, model) == CortexApi::kMessages) {
    co_return co_await PreparePassThrough(exchange, settings, credentials, std::move(tag),
                                          std::move(request), std::move(model));
  }
  AnthropicTools tools = ConvertAnthropicTools(request);
  if (!tools.left_out.empty()) {
    std::string names;
    for (const auto& name : tools.left_out) names += (names.empty() ? "" : ", ") + name;
    GW_LOG("{} Left out tools the upstream cannot run: {}", tag, log::Escape(names));
  }
  const std::int64_t estimated_input_tokens = request.stream ? EstimateInputTokens(request) : 0;

  FetchedImages images =
      co_await FetchImages(exchange, CollectAnthropicImageURLs(request), settings);
  Diagnostics diagnostics;
  auto conversation = ConvertAnthropicConversation(request, images, diagnostics);
  LogDiagnostics(diagnostics);
  images.clear();
  if (!conversation) {
    co_await ReplyInvalid(exchange, tag, conversation.error());
    co_return std::nullopt;
  }

  std::optional<std::int64_t> budget;
  std::string effort;
  if (request.thinking == "enabled") budget = request.thinking_budget;
  if (request.thinking == "adaptive") effort = AdaptiveEffort(request.effort);
  // An effort without thinking asks how hard to work, not to think: OpenAI models take it as
  // their reasoning effort.
  const bool effort_alone = request.thinking.empty() && !request.effort.empty();
  if (effort_alone) effort = AdaptiveEffort(request.effort);
  const bool cache_marks = HasClientCacheMarks(request);
  ClientRequest client{
      .model = std::move(request.model),
      .messages = {},
      .tools = std::move(tools.tools),
      .tool_choice = ChatToolChoice(request.tool_choice),
      .max_tokens = request.max_tokens,
      // The API's default temperature is 1.
      .temperature = request.temperature.value_or(1.0),
      .top_p = request.top_p,
      .response_schema = StructuredOutputSchema(request.output_format, FormatForm::kResponses),
      .reasoning_effort = std::move(effort),
      .parallel_tool_calls = !DisablesParallelToolUse(request.tool_choice),
      .effort_thinks = !effort_alone,
      .thinking_budget = budget,
      .stream = request.stream,
      .conversation = std::move(*conversation),
      .client_cache_marks = cache_marks,
      .cache_marked_tools = std::move(tools.cache_marked)};
  auto call = co_await PrepareUpstreamCall(exchange, settings, credentials, tag, std::move(client),
                                           std::move(model));
  if (!call) {
    co_await RefuseTools(exchange, tag, call.error());
    co_return std::nullopt;
  }
  call->stop_sequences = std::move(request.stop_sequences);
  co_return MessagesDialect::Call{std::move(*call), estimated_input_tokens,
                                  request.thinking_display == "omitted"};
}

}  // namespace

asio::awaitable<void> PostMessages(http::Exchange& exchange, const Settings& settings) {
  co_await ServeCall<MessagesDialect>(exchange, settings);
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
  EnsureRequestId(exchange);
  co_await exchange.ReplyJson(200, std::move(body));
}

}  // namespace gw::handlers
