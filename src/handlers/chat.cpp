// POST /v1/chat/completions: credentials, request conversion, the upstream call, and the reply,
// streamed frame by frame or aggregated into one completion.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>

#include "convert/messages.h"
#include "convert/tools.h"
#include "core/duration.h"
#include "core/log.h"
#include "handlers/auth.h"
#include "handlers/errors.h"
#include "handlers/handlers.h"
#include "handlers/upstream_call.h"
#include "metrics/metrics.h"
#include "reply/chat_stream.h"
#include "upstream/client.h"
#include "upstream/images.h"
#include "wire/credentials.h"
#include "wire/models.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

std::string Since(std::chrono::steady_clock::time_point start) {
  return FormatDuration(std::chrono::steady_clock::now() - start);
}

// A failed send: the deadline passed (504), the client left (499), or anything else (500).
asio::awaitable<void> ReplySendFailure(http::Exchange& exchange, const UpstreamCall& call,
                                       std::error_code error, std::string_view mode,
                                       const upstream::Transfer& transfer) {
  const std::string took = Since(call.start);
  if (error == upstream::TransferError::kTimedOut) {
    GW_LOG("{} {} request timeout after {}", call.tag, mode, took);
    co_await ReplyError(exchange, 504, "Gateway timeout: upstream server did not respond in time",
                        "gateway_timeout", "GATEWAY_TIMEOUT");
  } else if (error == upstream::TransferError::kCancelled) {
    GW_LOG("{} {} request canceled by client after {}", call.tag, mode, took);
    co_await ReplyError(exchange, 499, "Client closed request", "client_error",
                        "CLIENT_CLOSED_REQUEST");
  } else {
    GW_LOG("{} {} request failed after {}: {}", call.tag, mode, took,
           log::Escape(transfer.error_text()));
    co_await ReplyError(exchange, 500, "Error, please contact admin", "server_error",
                        "REQUEST_FAILED");
  }
}

asio::awaitable<void> executeStreamRequest(http::Exchange& exchange, UpstreamCall call) {
  const auto timeout = GetStreamTimeout();
  GW_LOG("{} Stream request start, model={}, timeout={}", call.tag, log::Escape(call.model),
         FormatDuration(timeout));
  auto& context = *co_await CurrentContext();
  upstream::Transfer transfer(context, call.MakeRequest("text/event-stream", timeout));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });

  if (auto error = co_await AwaitUpstreamHead(call, transfer)) {
    co_await ReplySendFailure(exchange, call, error, "Stream", transfer);
    co_return;
  }
  if (transfer.status() != 200) {
    co_await ReplyUpstreamError(exchange, call, transfer);
    co_return;
  }

  auto& headers = exchange.reply_headers();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  co_await exchange.StartStream(200, "");
  const metrics::ActiveStream active;

  ChatStreamTranslator translator(call.tools, call.model);
  std::string piece;
  std::string frames;
  std::error_code read_error;
  auto outcome = ChatStreamTranslator::Outcome::kContinue;
  while (outcome == ChatStreamTranslator::Outcome::kContinue) {
    read_error = co_await transfer.Read(piece);
    if (read_error) break;
    outcome = translator.Feed(piece, frames, piece.empty());
    if (piece.empty() && outcome == ChatStreamTranslator::Outcome::kContinue) {
      outcome = ChatStreamTranslator::Outcome::kEnded;
    }
    // The frames of the piece that ends the stream go out with the ending, in one write.
    if (outcome != ChatStreamTranslator::Outcome::kContinue) break;
    if (!frames.empty() && !co_await exchange.SendFrame(frames)) transfer.Cancel();  // client gone
    frames.clear();
  }

  const std::string took = Since(call.start);
  if (outcome == ChatStreamTranslator::Outcome::kEnded) {
    translator.Close(frames);
    GW_LOG("{} Stream request completed successfully, duration={}", call.tag, took);
  } else if (read_error == upstream::TransferError::kTimedOut) {
    translator.Fail(frames, "Gateway timeout: upstream server did not respond in time",
                    "GATEWAY_TIMEOUT");
    GW_LOG("{} Stream first byte timeout after {}", call.tag, took);
  } else if (outcome == ChatStreamTranslator::Outcome::kUpstreamError) {
    translator.Fail(frames, getErrorMessage(translator.upstream_error()), "API_ERROR");
    GW_LOG("{} Stream processing error after {}: {}", call.tag, took,
           log::Escape(translator.upstream_error()));
  } else {
    translator.Fail(frames, "Error, please contact admin", "STREAM_ERROR");
    const std::string why = outcome == ChatStreamTranslator::Outcome::kLineTooLong
                                ? "bufio.Scanner: token too long"
                                : transfer.error_text();
    GW_LOG("{} Stream processing error after {}: {}", call.tag, took, log::Escape(why));
  }
  metrics::CountTokens(translator.usage().PromptTokens, translator.usage().CompletionTokens);
  co_await exchange.EndStream(frames);
}

asio::awaitable<void> executeNonStreamRequest(http::Exchange& exchange, UpstreamCall call) {
  const auto timeout = GetNonStreamTimeout();
  GW_LOG("{} Non-stream request start, model={}, timeout={}", call.tag, log::Escape(call.model),
         FormatDuration(timeout));
  auto& context = *co_await CurrentContext();
  upstream::Transfer transfer(context, call.MakeRequest("application/json", timeout));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });

  if (auto error = co_await AwaitUpstreamHead(call, transfer)) {
    co_await ReplySendFailure(exchange, call, error, "Non-stream", transfer);
    co_return;
  }
  if (transfer.status() != 200) {
    co_await ReplyUpstreamError(exchange, call, transfer);
    co_return;
  }

  ChatAggregator aggregator(call.tools, call.model);
  std::string piece;
  std::error_code read_error;
  bool readable = true;
  while (readable) {
    read_error = co_await transfer.Read(piece);
    if (read_error || piece.empty()) break;
    readable = aggregator.Feed(piece);
  }
  auto completion = aggregator.Finish();
  const std::string took = Since(call.start);
  if (read_error == upstream::TransferError::kCancelled && exchange.client_gone()) {
    co_await ReplySendFailure(exchange, call, read_error, "Non-stream", transfer);
    co_return;
  }
  if (read_error) {
    GW_LOG("{} Non-stream processing error after {}: {}", call.tag, took,
           log::Escape(transfer.error_text()));
    co_await ReplyError(exchange, 500, "Error, please contact admin", "server_error",
                        "PROCESSING_ERROR");
    co_return;
  }
  if (!completion) {
    GW_LOG("{} Non-stream processing error after {}: {}", call.tag, took,
           log::Escape(completion.error()));
    co_await ReplyUnreadable(exchange, aggregator.upstream_error());
    co_return;
  }
  GW_LOG("{} Non-stream request completed successfully, duration={}", call.tag, took);
  if (const auto& usage = completion->Usage) {
    metrics::CountTokens(usage->PromptTokens, usage->CompletionTokens);
  }
  co_await exchange.ReplyJson(200, ToJson(*completion));
}

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone (with their frame) before a reply that may stream for minutes begins.
// Empty when the client has been answered already.
asio::awaitable<std::optional<UpstreamCall>> PrepareChatCall(http::Exchange& exchange,
                                                             const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange);
  if (!credentials) co_return std::nullopt;
  const std::string tag = "[" + credentials->account + "]";

  auto request = ReadChatCompletionRequest(exchange.TakeBody());
  if (!request) {
    co_await ReplyError(exchange, 500, "Invalid request body", "invalid_request_error",
                        "BAD_REQUEST");
    co_return std::nullopt;
  }

  CortexRequest cortex;
  cortex.Model = MapModel(tag, request->Model);

  const bool tools = !request->Tools.empty();
  cortex.Messages = co_await ConvertConversation(exchange, request->Messages, tools, settings);
  cortex.MaxTokens = ClampMaxTokens(request->MaxTokens);
  cortex.Temperature = request->Temperature;
  if (tools) {
    auto converted_tools = ProcessToolsRequest(request->Tools, request->ToolChoice);
    if (!converted_tools) {
      GW_LOG("{} Tools processing error: {}", tag, converted_tools.error());
      co_await ReplyError(exchange, 500, "Error, please contact admin", "invalid_request_error",
                          "REQUEST_ERROR");
      co_return std::nullopt;
    }
    cortex.Tools = std::move(converted_tools->tools);
    cortex.ToolChoice = std::move(converted_tools->choice);
  }

  auto call = NewUpstreamCall(settings, *credentials, tag, request->Model, cortex, request->Stream);
  call.tools = tools;
  co_return call;
}

}  // namespace

asio::awaitable<void> ChatCompletions(http::Exchange& exchange, const Settings& settings) {
  auto call = co_await PrepareChatCall(exchange, settings);
  if (!call) co_return;
  if (call->stream) {
    co_await executeStreamRequest(exchange, std::move(*call));
  } else {
    co_await executeNonStreamRequest(exchange, std::move(*call));
  }
}

}  // namespace gw::handlers
