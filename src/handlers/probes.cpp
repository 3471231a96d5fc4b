#include "handlers/handlers.h"

namespace gw::handlers {

boost::asio::awaitable<void> Healthz(http::Exchange& exchange) {
  co_await exchange.ReplyJson(200, R"({"status":"ok"})");
}

boost::asio::awaitable<void> Readyz(http::Exchange& exchange, bool draining) {
  if (draining) {
    co_await exchange.ReplyJson(503, R"({"status":"draining"})");
  } else {
    co_await exchange.ReplyJson(200, R"({"status":"ok"})");
  }
}

}  // namespace gw::handlers
