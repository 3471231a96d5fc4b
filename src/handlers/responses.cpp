// POST /v1/responses: the responses API on the same conversion and upstream call as chat.
#include <optional>

#include "convert/messages.h"
#include "convert/responses_input.h"
#include "convert/tools.h"
#include "core/log.h"
#include "handlers/auth.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "handlers/upstream_call.h"
#include "metrics/metrics.h"
#include "reply/responses_stream.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTimeoutMessage =
    "Gateway timeout: upstream server did not respond in time";

asio::awaitable<void> RelayStream(http::Exchange& exchange, const UpstreamCall& call,
                                  upstream::Transfer& transfer) {
  auto& headers = exchange.reply_headers();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  co_await exchange.StartStream(200, "");
  const metrics::ActiveStream active;

  ResponsesStreamTranslator translator(call.model);
  std::string frames;
  translator.Prologue(frames);
  if (!co_await exchange.SendFrame(frames)) transfer.Cancel();
  frames.clear();

  std::string piece;
  std::error_code read_error;
  auto outcome = ResponsesStreamTranslator::Outcome::kContinue;
  while (outcome == ResponsesStreamTranslator::Outcome::kContinue && !exchange.broken()) {
    read_error = co_await transfer.Read(piece);
    if (read_error) break;
    outcome = translator.Feed(piece, frames, piece.empty());
    if (piece.empty() && outcome == ResponsesStreamTranslator::Outcome::kContinue) {
      outcome = ResponsesStreamTranslator::Outcome::kEnded;
    }
    // The frames of the piece that ends the stream go out with the ending, in one write.
    if (outcome != ResponsesStreamTranslator::Outcome::kContinue) break;
    if (!frames.empty() && !co_await exchange.SendFrame(frames)) transfer.Cancel();  // client gone
    frames.clear();
  }
  if (!translator.saw_content()) GW_LOG("Warning: No content or tool calls in response");

  if (outcome == ResponsesStreamTranslator::Outcome::kEnded) {
    translator.Close(frames);
  } else {
    std::string why;
    if (outcome == ResponsesStreamTranslator::Outcome::kUpstreamError) {
      why = translator.upstream_error();
      translator.Fail(frames, getErrorMessage(why));
    } else if (read_error == upstream::TransferError::kTimedOut) {
      why = transfer.error_text();
      translator.Fail(frames, kTimeoutMessage, "GATEWAY_TIMEOUT");
    } else {
      why = outcome == ResponsesStreamTranslator::Outcome::kLineTooLong
                ? "bufio.Scanner: token too long"
                : transfer.error_text();
      translator.Fail(frames, "Error, please contact admin");
    }
    GW_LOG("Stream processing error: {}", log::Escape(why));
  }
  if (const auto& usage = translator.state().usage) {
    metrics::CountTokens(usage->PromptTokens, usage->CompletionTokens);
  }
  co_await exchange.EndStream(frames);
}

asio::awaitable<void> ReplyWhole(http::Exchange& exchange, const UpstreamCall& call,
                                 upstream::Transfer& transfer) {
  ResponsesAggregator aggregator(call.model);
  std::string piece;
  std::error_code read_error;
  while (!(read_error = co_await transfer.Read(piece)) && !piece.empty()) aggregator.Feed(piece);
  if (read_error == upstream::TransferError::kCancelled && exchange.client_gone()) {
    GW_LOG("Request canceled by client");
    co_await ReplyError(exchange, 499, "Client closed request", "client_error",
                        "CLIENT_CLOSED_REQUEST");
    co_return;
  }
  if (read_error == upstream::TransferError::kTimedOut) {
    GW_LOG("Response processing error: {}", log::Escape(transfer.error_text()));
    co_await ReplyError(exchange, 504, kTimeoutMessage, "gateway_timeout", "GATEWAY_TIMEOUT");
    co_return;
  }
  if (read_error) {
    GW_LOG("Response processing error: failed to read response body: {}",
           log::Escape(transfer.error_text()));
    co_await ReplyError(exchange, 500, "Error, please contact admin", "server_error",
                        "PROCESSING_ERROR");
    co_return;
  }
  auto response = aggregator.Finish();
  if (!response) {
    GW_LOG("Response processing error: {}", log::Escape(response.error()));
    co_await ReplyUnreadable(exchange, aggregator.upstream_error());
    co_return;
  }
  if (response->Usage)
    metrics::CountTokens(response->Usage->InputTokens, response->Usage->OutputTokens);
  co_await exchange.ReplyJson(200, ToJson(*response));
}

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone (with their frame) before a reply that may stream for minutes begins.
// Empty when the client has been answered already.
asio::awaitable<std::optional<UpstreamCall>> PrepareResponsesCall(http::Exchange& exchange,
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

  CortexRequest cortex;
  cortex.Model = MapModel(tag, request->Model);
  const std::vector<OpenAITool> tools = FilterResponseTools(request->Tools);
  cortex.Messages = co_await ConvertConversation(exchange, BuildResponsesConversation(*request),
                                                 !tools.empty(), settings);
  cortex.MaxTokens = ClampMaxTokens(request->MaxTokens);
  cortex.Temperature = request->Temperature;
  if (!tools.empty()) {
    auto converted_tools = ProcessToolsRequest(tools, request->ToolChoice);
    if (!converted_tools) {
      GW_LOG("Tools processing error: {}", converted_tools.error());
      co_await ReplyError(exchange, 500, "Invalid tools format: " + converted_tools.error(),
                          "invalid_request_error", "REQUEST_ERROR");
      co_return std::nullopt;
    }
    cortex.Tools = std::move(converted_tools->tools);
    cortex.ToolChoice = std::move(converted_tools->choice);
  }

  co_return NewUpstreamCall(settings, *credentials, tag, request->Model, cortex, request->Stream);
}

}  // namespace

asio::awaitable<void> PostResponses(http::Exchange& exchange, const Settings& settings) {
  auto prepared = co_await PrepareResponsesCall(exchange, settings);
  if (!prepared) co_return;
  UpstreamCall& call = *prepared;

  // No deadline here: agent turns can be long. The call ends when the upstream does, when the
  // client leaves, or when the upstream has been silent for the idle limit.
  auto& context = *co_await CurrentContext();
  auto request = call.MakeRequest(call.stream ? "text/event-stream" : "application/json",
                                  std::chrono::nanoseconds::max());
  request.idle_timeout = settings.responses_idle_timeout;
  upstream::Transfer transfer(context, std::move(request));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });
  if (const auto error = co_await AwaitUpstreamHead(call, transfer)) {
    GW_LOG("Request error: {}", log::Escape(transfer.error_text()));
    if (error == upstream::TransferError::kTimedOut) {
      co_await ReplyError(exchange, 504, kTimeoutMessage, "gateway_timeout", "GATEWAY_TIMEOUT");
      co_return;
    }
    if (error == upstream::TransferError::kCancelled && exchange.client_gone()) {
      co_await ReplyError(exchange, 499, "Client closed request", "client_error",
                          "CLIENT_CLOSED_REQUEST");
      co_return;
    }
    co_await ReplyError(exchange, 500, "Error, please contact admin", "server_error",
                        "REQUEST_FAILED");
    co_return;
  }
  if (transfer.status() != 200) {
    const std::string body = co_await ReadErrorBody(transfer);
    const int status = transfer.status();
    GW_LOG("Upstream API error: status={}, endpoint={}, model={}, error={}", status, call.url,
           log::Escape(call.model), log::Escape(body));
    co_await ReplyError(exchange, StatusForUpstreamError(status),
                        UpstreamErrorForClient(status, body), "server_error", "API_ERROR");
    co_return;
  }
  if (call.stream) {
    co_await RelayStream(exchange, call, transfer);
  } else {
    co_await ReplyWhole(exchange, call, transfer);
  }
}

}  // namespace gw::handlers
