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

// The header every reply on the Messages API's routes carries, as Anthropic's API sends it.
inline constexpr std::string_view kRequestIdHeader = "request-id";

// On routes that answer in Anthropic's shape: sets the reply's request-id, the upstream's id when
// there is one, else one of this service's own (kept once set); returns it. Elsewhere: nothing.
std::string_view EnsureRequestId(http::Exchange& exchange, std::string_view upstream_id = {});

// On routes whose errors take Anthropic's shape the envelope is Anthropic's
// ({"type":"error","error":{"type", "message"}}), its type from the status (a key problem answered
// 401, an overload 529).
boost::asio::awaitable<void> ReplyError(http::Exchange& exchange, int status,
                                        std::string_view message, std::string_view type,
                                        std::string_view code);

// The OpenAI routes' answer to a request body that could not be read (500, as those routes answer
// the service's own refusals), with the reason logged.
boost::asio::awaitable<void> RefuseUnreadableBody(http::Exchange& exchange, std::string_view tag,
                                                  const std::string& error);

// 413 for a body over the configured limit; the body is not read further.
boost::asio::awaitable<void> RequestTooLarge(http::Exchange& exchange);

// 503 for a body that would take the bodies held in memory past their budget; it is not read.
boost::asio::awaitable<void> BodyBudgetExceeded(http::Exchange& exchange);

}  // namespace gw::handlers
