// The error envelope every refusal and failure is answered with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "http/exchange.h"

namespace gw::handlers {

// {"error":{"message":...,"type":...,"code":...}}
std::string ErrorEnvelopeJson(std::string_view message, std::string_view type,
                              std::string_view code);

// Whether the request is on the Messages API's routes, whose errors take Anthropic's envelope.
bool IsMessagesRoute(const http::Exchange& exchange);

// On the Messages API's routes the envelope is Anthropic's ({"type":"error","error":{"type",
// "message"}}), its type from the status (a key problem answered 401, an overload 529).
boost::asio::awaitable<void> ReplyError(http::Exchange& exchange, int status,
                                        std::string_view message, std::string_view type,
                                        std::string_view code);

// 413 for a body over the configured limit; the body is not read further.
boost::asio::awaitable<void> RequestTooLarge(http::Exchange& exchange);

// 503 for a body that would take the bodies held in memory past their budget; it is not read.
boost::asio::awaitable<void> BodyBudgetExceeded(http::Exchange& exchange);

}  // namespace gw::handlers
