#include "handlers/handlers.h"
#include "service/middleware.h"

namespace gw::handlers {

void SetupRoutes(service::Router& router, const Settings& settings) {
  router.Use(service::DefaultMiddleware());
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
