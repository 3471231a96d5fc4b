// The credentials check at the start of every route that calls the upstream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "http/exchange.h"
#include "wire/credentials.h"

namespace gw::handlers {

// The account and token, or nothing after the refusal reply has been written (the caller returns).
// The Authorization header's value, or with `api_key_header` and no such header, the key of
// "x-api-key: account:token" (Anthropic's clients) as a bearer credential.
std::string ClientAuthorization(const http::Exchange& exchange, bool api_key_header);

// `api_key_header`: the key may also come as "x-api-key: account:token" (Anthropic's clients).
boost::asio::awaitable<std::optional<Credentials>> RequireKey(http::Exchange& exchange,
                                                              bool api_key_header = false);

}  // namespace gw::handlers
