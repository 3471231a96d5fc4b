#include "handlers/auth.h"

#include "handlers/errors.h"
#include "runtime/log.h"

namespace gw::handlers {

boost::asio::awaitable<std::optional<Credentials>> RequireKey(http::Exchange& exchange,
                                                              bool api_key_header) {
  std::string authorization(exchange.request().headers.Get("Authorization"));
  if (const auto key = exchange.request().headers.Get("x-api-key");
      api_key_header && authorization.empty() && !key.empty()) {
    authorization = "Bearer " + std::string(key);
  }
  auto check = CheckAuthorization(authorization);
  switch (check.problem) {
    case CredentialsProblem::kMissing:
      co_await ReplyError(exchange, 500, "Missing Authorization header", "unauthorized_error",
                          "MISSING_AUTH");
      co_return std::nullopt;
    case CredentialsProblem::kInvalid:
      co_await ReplyError(exchange, 500, "Invalid API key", "forbidden_error", "INVALID_KEY");
      co_return std::nullopt;
    case CredentialsProblem::kNone:
      break;
  }
  // The account passed the character check, so it is safe in a log line; the token never is.
  GW_LOG("Using custom account: {}", check.credentials.account);
  co_return std::move(check.credentials);
}

}  // namespace gw::handlers
