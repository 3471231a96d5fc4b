// One driver for every completion route: the call skeleton (credentials, the request read and
// prepared, the upstream transfer tied to the client, the head, the request's memory given back,
// the outcome or the upstream's error, the request id, then the stream or the whole reply) written
// once, over a dialect that says what is particular to each client API.
//
// A dialect `D` names:
//   D::Request, D::Call          the client's request as read; the prepared call, whose `upstream`
//                                member is the `UpstreamCall` (the rest is the API's own extras)
//   D::kStreamMode, kWholeMode   how log lines name the two kinds of call
//   D::kApiKeyHeader             whether the key may also come as x-api-key
//   D::kFailureCodes             the error codes a stream that fails after its head ends with
//   D::Read(body)                the request read from its body (pure); an error says why not
//   D::RefuseBody(...)           the answer (and log line) for a body that could not be read
//   D::OutOfBounds(request)      what of the request is beyond the service's bounds, if any
//   D::Prepare(...)              the upstream call for the request; empty when the client has
//                                been answered already (a refusal of the API's own)
//   D::Begin(call, settings)     the call's deadline, or its idle limit and ping interval (and
//                                its start logged, where the API logs one)
//   D::MakeTranslator(call)      its stream translator (reply/)
//   D::RenderWhole(call, reply)  its whole reply as JSON
//   D::LogEnd(call, end, phase, detail)                   its log line for each way a call ends
//   D::LogUpstreamError(call, status, body, request_id)   its log line for a status other than 200
// and, for an API whose own upstream the reply comes from unchanged, where `call.pass_through`:
//   D::MakePassThrough(call)     the stream translator that passes the upstream's events on
//   D::PassWhole(call, body)     the whole reply: {json, usage, upstream_error, detail}
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "backends/backend.h"
#include "calls/auth.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/relay.h"
#include "calls/upstream_call.h"
#include "core/duration.h"
#include "http/exchange.h"
#include "metrics/metrics.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "upstream/client.h"

namespace gw::handlers {

// How long a call may run: a deadline for the whole call, or (with none) an idle limit, with pings
// to the client while the upstream is silent.
struct CallLimits {
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds ping_interval{0};
};

// Everything up to the upstream call, in a coroutine of its own: the client's request and its
// conversion are gone (with their frame) before a reply that may stream for minutes begins.
template <class Dialect>
boost::asio::awaitable<std::optional<typename Dialect::Call>> PrepareDialectCall(
    http::Exchange& exchange, const Settings& settings) {
  const auto credentials = co_await RequireKey(exchange, Dialect::kApiKeyHeader);
  if (!credentials) co_return std::nullopt;
  const std::string tag = "[" + credentials->account + "]";
  auto request = Dialect::Read(exchange.TakeBody());
  if (!request) {
    co_await Dialect::RefuseBody(exchange, tag, request.error());
    co_return std::nullopt;
  }
  if (const auto out_of_bounds = Dialect::OutOfBounds(*request)) {
    GW_LOG("{} Request refused: {}", tag, log::Escape(*out_of_bounds));
    co_await ReplyError(exchange, 400, *out_of_bounds, "invalid_request_error", "BAD_REQUEST");
    co_return std::nullopt;
  }
  co_return co_await Dialect::Prepare(exchange, settings, *credentials, tag, std::move(*request));
}

template <class Dialect, class Translator>
boost::asio::awaitable<void> RelayTranslated(http::Exchange& exchange,
                                             const typename Dialect::Call& prepared,
                                             upstream::Transfer& transfer,
                                             std::chrono::milliseconds ping_interval,
                                             Translator& translator) {
  const UpstreamCall& call = prepared.upstream;
  if constexpr (requires { translator.RequireEnd(); }) {
    if (call.end_marked) translator.RequireEnd();
    if (auto decoder = ReplyDecoder(call.api)) translator.DecodeWith(std::move(decoder));
  }
  const auto log_ending = [&call, &translator](CallEnd end, std::string_view why) {
    LogLeftOutCalls(call, translator.left_out_calls());
    if constexpr (requires { translator.saw_content(); }) {
      if (!translator.saw_content()) GW_LOG("Warning: No content or tool calls in response");
    }
    Dialect::LogEnd(call, end, CallPhase::kStream, why);
  };
  co_await RelayStream(exchange, transfer, translator, Dialect::kFailureCodes, log_ending,
                       ping_interval);
  CountUsage(call, translator.usage());
}

template <class Dialect>
boost::asio::awaitable<void> RelayDialectStream(http::Exchange& exchange,
                                                const typename Dialect::Call& prepared,
                                                upstream::Transfer& transfer,
                                                std::chrono::milliseconds ping_interval) {
  if constexpr (requires { Dialect::MakePassThrough(prepared); }) {
    if (prepared.pass_through) {
      auto translator = Dialect::MakePassThrough(prepared);
      co_await RelayTranslated<Dialect>(exchange, prepared, transfer, ping_interval, translator);
      co_return;
    }
  }
  auto translator = Dialect::MakeTranslator(prepared);
  co_await RelayTranslated<Dialect>(exchange, prepared, transfer, ping_interval, translator);
}

// A whole reply passed on from the upstream as it came (see D::PassWhole).
template <class Dialect>
boost::asio::awaitable<void> PassDialectWhole(http::Exchange& exchange,
                                              const typename Dialect::Call& prepared,
                                              upstream::Transfer& transfer, std::size_t limit) {
  const UpstreamCall& call = prepared.upstream;
  BodyRead read = co_await ReadBody(transfer, limit);
  std::optional<CallEnd> end;
  std::string detail;
  if (read.cut) {
    end = CallEnd::kTooLarge;
    detail = "over " + std::to_string(limit) + " bytes";
  } else if (read.error) {
    end = CallEndOf(read.error, exchange, true);
    detail = transfer.error_text();
  }
  if (end) {
    Dialect::LogEnd(call, *end, CallPhase::kBody, detail);
    co_await ReplyCallEndOnly(exchange, *end);
    co_return;
  }
  auto passed = Dialect::PassWhole(prepared, read.body);
  if (passed.json.empty()) {
    Dialect::LogEnd(call, CallEnd::kUnreadable, CallPhase::kBody, passed.detail);
    co_await ReplyUnreadable(exchange, passed.upstream_error);
    co_return;
  }
  Dialect::LogEnd(call, CallEnd::kCompleted, CallPhase::kBody, {});
  CountUsage(call, passed.usage);
  co_await exchange.ReplyJson(200, std::move(passed.json));
}

template <class Dialect>
boost::asio::awaitable<void> ReplyDialectWhole(http::Exchange& exchange,
                                               const typename Dialect::Call& prepared,
                                               upstream::Transfer& transfer, std::size_t limit) {
  const UpstreamCall& call = prepared.upstream;
  WholeReply whole = co_await ReadWholeReply(exchange, call, transfer, limit);
  if (whole.end) {
    Dialect::LogEnd(call, *whole.end, CallPhase::kBody, whole.detail);
    co_await ReplyWholeFailure(exchange, whole);
    co_return;
  }
  Dialect::LogEnd(call, CallEnd::kCompleted, CallPhase::kBody, {});
  std::string body = Dialect::RenderWhole(prepared, *whole.reply);
  CountUsage(call, whole.reply->usage.value_or(UsageInfo{}));
  co_await exchange.ReplyJson(200, std::move(body));
}

// A call that got no reply, or a status other than 200. Kept out of ServeCall, so that what
// only a failure needs is not in the frame every stream holds for its whole life.
template <class Dialect>
boost::asio::awaitable<void> ReplyCallFailure(http::Exchange& exchange, const Settings& settings,
                                              const UpstreamCall& call,
                                              upstream::Transfer& transfer, std::error_code error) {
  if (error) {
    const CallEnd end = CallEndOf(error, exchange, false);
    Dialect::LogEnd(call, end, CallPhase::kHead, transfer.error_text());
    co_await ReplyCallEndOnly(exchange, end);
    co_return;
  }
  const std::string body = co_await ReadErrorBody(transfer);
  const int status = transfer.status();
  const std::string_view request_id = PassRequestId(exchange, transfer);
  Dialect::LogUpstreamError(call, status, body, request_id);
  if (RefusesModel(status, body)) {
    const bool answered = co_await ReplyIfModelUnavailable(exchange, settings, call);
    if (answered) co_return;
  }
  co_await ReplyUpstreamError(exchange, transfer, status, body);
}

// The frame of this coroutine lives as long as the reply streams: it holds the prepared call and
// the transfer, and little else.
template <class Dialect>
boost::asio::awaitable<void> ServeCall(http::Exchange& exchange, const Settings& settings) {
  auto prepared = co_await PrepareDialectCall<Dialect>(exchange, settings);
  if (!prepared) co_return;
  UpstreamCall& call = prepared->upstream;
  const CallLimits limits = Dialect::Begin(*prepared, settings);
  auto& context = *co_await CurrentContext();
  upstream::Transfer transfer(context, call.MakeRequest(limits.deadline, limits.idle));
  const auto hook = exchange.OnClientGone([&transfer] { transfer.Cancel(); });

  const auto error = co_await AwaitUpstreamHead(call, transfer);
  exchange.ReleaseRequestMemory();  // the upstream has the request
  if (error || transfer.status() != 200) {
    co_await ReplyCallFailure<Dialect>(exchange, settings, call, transfer, error);
    co_return;
  }
  PassRequestId(exchange, transfer);
  if (call.stream) {
    co_await RelayDialectStream<Dialect>(exchange, *prepared, transfer, limits.ping_interval);
  } else {
    const auto limit = static_cast<std::size_t>(settings.upstream_reply_max_bytes);
    if constexpr (requires { Dialect::PassWhole(*prepared, std::string_view{}); }) {
      if (prepared->pass_through) {
        co_await PassDialectWhole<Dialect>(exchange, *prepared, transfer, limit);
        co_return;
      }
    }
    co_await ReplyDialectWhole<Dialect>(exchange, *prepared, transfer, limit);
  }
}

}  // namespace gw::handlers
