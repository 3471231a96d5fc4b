/*
 * Builds and sends error answers in one of two shapes, chosen by the exchange's error_shape. The
 * fixed refusals for unreadable, oversized and over-budget bodies all go through ReplyError, which
 * may change the status they pass. In the Anthropic shape it also makes sure a request id is set
 * before the body is written.
 */
#include "calls/errors.h"

#include "runtime/ids.h"
#include "runtime/log.h"
#include "wire/anthropic.h"
#include "wire/chat.h"

namespace gw::handlers {

std::string ErrorEnvelopeJson(std::string_view message, std::string_view type,
                              std::string_view code) {
  return ToJson(
      ErrorResponse{ErrorDetail{std::string(message), std::string(type), std::string(code)}});
}

// An upstream id replaces whatever is set, while a generated "req_" id is made only if the header
// is still empty, so repeated calls without an upstream id return the same one.
std::string_view EnsureRequestId(http::Exchange& exchange, std::string_view upstream_id) {
  if (exchange.error_shape() != http::ErrorShape::kAnthropic) return {};
  auto& headers = exchange.reply_headers();
  if (!upstream_id.empty()) {
    headers.Set(kRequestIdHeader, std::string(upstream_id));
  } else if (headers.Get(kRequestIdHeader).empty()) {
    headers.Set(kRequestIdHeader, "req_" + std::to_string(SystemSources().unique_number()));
  }
  return headers.Get(kRequestIdHeader);
}

boost::asio::awaitable<void> ReplyError(http::Exchange& exchange, int status,
                                        std::string_view message, std::string_view type,
                                        std::string_view code) {
  if (exchange.error_shape() == http::ErrorShape::kAnthropic) {
    // The statuses the Anthropic SDKs act on: a key problem is 401, an overload 529.
    if (code == "MISSING_AUTH" || code == "INVALID_KEY") status = 401;
    // The status is rewritten before the error type is derived from it, so the two match: a 503
    // for a shutdown goes out as 529. The type and code arguments are not sent in this shape.
    if (status == 503) status = 529;
    const std::string_view request_id = EnsureRequestId(exchange);
    std::string body = AnthropicErrorJson(AnthropicErrorType(status), message, request_id);
    co_await exchange.ReplyJson(status, std::move(body));
    co_return;
  }
  co_await exchange.ReplyJson(status, ErrorEnvelopeJson(message, type, code));
}

boost::asio::awaitable<void> RefuseUnreadableBody(http::Exchange& exchange, std::string_view tag,
                                                  const std::string& error) {
  // The parser's reason goes to the log alone; the client gets a fixed text.
  GW_LOG("{} Failed to parse request body: {}", tag, log::Escape(error));
  co_await ReplyError(exchange, 500, "Invalid request body", "invalid_request_error",
                      "BAD_REQUEST");
}

boost::asio::awaitable<void> RequestTooLarge(http::Exchange& exchange) {
  co_await ReplyError(exchange, 413, "Request body too large", "invalid_request_error",
                      "REQUEST_TOO_LARGE");
}

boost::asio::awaitable<void> BodyBudgetExceeded(http::Exchange& exchange) {
  // Retry-After is set apart from the status, so it is kept when the 503 becomes 529.
  exchange.reply_headers().Set("Retry-After", "1");
  co_await ReplyError(exchange, 503,
                      "Server busy: too many request bodies in memory, retry shortly",
                      "server_error", "SERVER_BUSY");
}

}  // namespace gw::handlers
