#include "handlers/errors.h"

#include "wire/anthropic.h"
#include "wire/chat.h"

namespace gw::handlers {

std::string ErrorEnvelopeJson(std::string_view message, std::string_view type,
                              std::string_view code) {
  return ToJson(
      ErrorResponse{ErrorDetail{std::string(message), std::string(type), std::string(code)}});
}

bool IsMessagesRoute(const http::Exchange& exchange) {
  return exchange.request().path.starts_with("/v1/messages");
}

boost::asio::awaitable<void> ReplyError(http::Exchange& exchange, int status,
                                        std::string_view message, std::string_view type,
                                        std::string_view code) {
  if (IsMessagesRoute(exchange)) {
    // The statuses the Anthropic SDKs act on: a key problem is 401, an overload 529.
    if (code == "MISSING_AUTH" || code == "INVALID_KEY") status = 401;
    if (status == 503) status = 529;
    co_await exchange.ReplyJson(status, AnthropicErrorJson(AnthropicErrorType(status), message));
    co_return;
  }
  co_await exchange.ReplyJson(status, ErrorEnvelopeJson(message, type, code));
}

boost::asio::awaitable<void> RequestTooLarge(http::Exchange& exchange) {
  co_await ReplyError(exchange, 413, "Request body too large", "invalid_request_error",
                      "REQUEST_TOO_LARGE");
}

boost::asio::awaitable<void> BodyBudgetExceeded(http::Exchange& exchange) {
  exchange.reply_headers().Set("Retry-After", "1");
  co_await ReplyError(exchange, 503,
                      "Server busy: too many request bodies in memory, retry shortly",
                      "server_error", "SERVER_BUSY");
}

}  // namespace gw::handlers
