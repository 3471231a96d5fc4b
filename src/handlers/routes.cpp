#include "handlers/handlers.h"
#include "service/lifecycle.h"
#include "service/middleware.h"

namespace gw::handlers {

boost::asio::awaitable<void> Healthz(http::Exchange& exchange) {
  co_await exchange.ReplyJson(200, R"({"status":"ok"})");
}

boost::asio::awaitable<void> Readyz(http::Exchange& exchange) {
  if (service::IsDraining()) {
    co_await exchange.ReplyJson(503, R"({"status":"draining"})");
  } else {
    co_await exchange.ReplyJson(200, R"({"status":"ok"})");
  }
}

void SetupRoutes(service::Router& router, const Settings& settings) {
  router.Use(service::DefaultMiddleware());
  router.Add("GET", "/healthz", Healthz);
  router.Add("GET", "/readyz", Readyz);
  router.Add("GET", "/v1/models", GetModels);
  router.Add("POST", "/v1/chat/completions",
             [&settings](http::Exchange& exchange) { return ChatCompletions(exchange, settings); });
  router.Add("POST", "/v1/responses",
             [&settings](http::Exchange& exchange) { return PostResponses(exchange, settings); });
  router.Add("GET", "/", [home = settings.home_url](http::Exchange& exchange) {
    return RedirectHome(exchange, home);
  });
  router.Seal();
}

}  // namespace gw::handlers
