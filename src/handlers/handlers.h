// The route handlers (the route table that wires them is in app/).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "runtime/settings.h"
#include "wire/credentials.h"

namespace gw::handlers {

// GET /v1/models: the client-facing model names in the OpenAI list shape, or in Anthropic's
// ({"data":[{"type":"model","id","display_name","created_at"}],"has_more","first_id","last_id"})
// when the request carries anthropic-version; each with its context window and output limit where
// known. No credentials needed; with a valid key, the models of the account that the fixed map
// does not list are added (asked of the upstream; answered as without a key when that fails).
boost::asio::awaitable<void> GetModels(http::Exchange& exchange, const Settings& settings);

// GET /v1/models/{id}: that model, in Anthropic's shape when the request carries
// anthropic-version, when the listing has it; else 404 in that API's envelope.
boost::asio::awaitable<void> GetModel(http::Exchange& exchange, const Settings& settings);

// Paths below the Messages API's routes that this gateway does not serve (batches, ...): 404 in
// Anthropic's envelope.
boost::asio::awaitable<void> AnthropicNotFound(http::Exchange& exchange);

// GET /: a 302 to the configured home page.
boost::asio::awaitable<void> RedirectHome(http::Exchange& exchange, std::string home_url);

// POST /v1/chat/completions.
boost::asio::awaitable<void> ChatCompletions(http::Exchange& exchange, const Settings& settings);

// POST /v1/responses.
boost::asio::awaitable<void> PostResponses(http::Exchange& exchange, const Settings& settings);

// POST /v1/messages: Anthropic's Messages API.
boost::asio::awaitable<void> PostMessages(http::Exchange& exchange, const Settings& settings);
// POST /v1/messages/count_tokens: an estimate (the upstream cannot count).
boost::asio::awaitable<void> CountMessageTokens(http::Exchange& exchange);

// POST /v1/embeddings.
boost::asio::awaitable<void> PostEmbeddings(http::Exchange& exchange, const Settings& settings);

// GET /healthz: the process serves. GET /readyz: 503 once shutdown has begun (`draining` says).
boost::asio::awaitable<void> Healthz(http::Exchange& exchange);
boost::asio::awaitable<void> Readyz(http::Exchange& exchange, bool draining);

}  // namespace gw::handlers
