/*
 * Fills the router in one go: the middleware first, then each path with its method, handler and
 * options, and the seal last. Handlers that need configuration are wrapped in lambdas that mostly
 * hold the settings by reference, so the Settings object must outlive the router.
 */
#include "app/routes.h"

#include "handlers/handlers.h"
#include "service/lifecycle.h"
#include "service/middleware.h"

namespace gw::app {

void SetupRoutes(service::Router& router, const Settings& settings) {
  router.Use(service::DefaultMiddleware());
  // Probes come every few seconds; logging them would drown everything else.
  router.Add("GET", "/healthz", handlers::Healthz, {.logged = false});
  router.Add(
      "GET", "/readyz",
      [](http::Exchange& exchange) { return handlers::Readyz(exchange, service::IsDraining()); },
      {.logged = false});
  router.Add("GET", "/v1/models", [&settings](http::Exchange& exchange) {
    return handlers::GetModels(exchange, settings);
  });
  router.Add("POST", "/v1/chat/completions", [&settings](http::Exchange& exchange) {
    return handlers::ChatCompletions(exchange, settings);
  });
  router.Add("POST", "/v1/responses", [&settings](http::Exchange& exchange) {
    return handlers::PostResponses(exchange, settings);
  });
  // Shared by the routes under /v1/messages, so that their errors have the shape Anthropic clients
  // expect.
  const service::RouteOptions anthropic_errors{.errors = http::ErrorShape::kAnthropic};
  router.Add(
      "POST", "/v1/messages",
      [&settings](http::Exchange& exchange) { return handlers::PostMessages(exchange, settings); },
      anthropic_errors);
  router.Add("POST", "/v1/messages/count_tokens", handlers::CountMessageTokens, anthropic_errors);
  router.Add("*", "/v1/messages/*", handlers::AnthropicNotFound, anthropic_errors);
  router.Add("GET", "/v1/models/*", [&settings](http::Exchange& exchange) {
    return handlers::GetModel(exchange, settings);
  });
  // Claude Code checks that its base URL is reachable (HEAD, served by the GET route).
  router.Add("GET", "/api/hello", handlers::Healthz, {.logged = false});
  router.Add("POST", "/v1/embeddings", [&settings](http::Exchange& exchange) {
    return handlers::PostEmbeddings(exchange, settings);
  });
  // Copies the address into the handler, unlike the routes that refer to settings.
  router.Add("GET", "/", [home = settings.home_url](http::Exchange& exchange) {
    return handlers::RedirectHome(exchange, home);
  });
  router.Seal();
}

}  // namespace gw::app
