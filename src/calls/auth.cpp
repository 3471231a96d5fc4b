/*
 * Turns a request's credential header into an account and token for the routes that call the
 * upstream. The header value is first put into bearer form, then checked, and a failed check is
 * answered here, so the caller gets either credentials or an already answered exchange.
 */
#include "calls/auth.h"

#include "calls/errors.h"
#include "runtime/log.h"

namespace gw::handlers {

std::string ClientAuthorization(const http::Exchange& exchange, bool api_key_header) {
  const auto& headers = exchange.request().headers;
  std::string authorization(headers.Get("Authorization"));
  // Authorization wins when both headers are sent; an empty one counts as absent.
  if (const auto key = headers.Get("x-api-key");
      api_key_header && authorization.empty() && !key.empty()) {
    // With the key "acme:t1" the result is "Bearer acme:t1", so both headers go through the same
    // check.
    authorization = "Bearer " + std::string(key);
  }
  return authorization;
}

boost::asio::awaitable<std::optional<Credentials>> RequireKey(http::Exchange& exchange,
                                                              bool api_key_header) {
  auto check = CheckAuthorization(ClientAuthorization(exchange, api_key_header));
  switch (check.problem) {
    case CredentialsProblem::kMissing: {
      // Both choices are string literals, so the view stays valid while the reply is awaited.
      const std::string_view message = api_key_header
                                           ? "Missing API key: send x-api-key or Authorization: "
                                             "Bearer with <account>:<token>"
                                           : "Missing Authorization header";
      co_await ReplyError(exchange, 500, message, "unauthorized_error", "MISSING_AUTH");
      co_return std::nullopt;
    }
    case CredentialsProblem::kInvalid:
      co_await ReplyError(exchange, 500, "Invalid API key", "forbidden_error", "INVALID_KEY");
      co_return std::nullopt;
    // The only case that goes on to the log line and the credentials.
    case CredentialsProblem::kNone:
      break;
  }
  // The account passed the character check, so it is safe in a log line; the token never is.
  GW_LOG("Using custom account: {}", check.credentials.account);
  co_return std::move(check.credentials);
}

}  // namespace gw::handlers
