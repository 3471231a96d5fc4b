#include "service/router.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_sink.h"

namespace gw::service {
namespace {

// A router whose handlers answer with their own name, behind one middleware that marks replies.
Router Sample() {
  Router router;
  router.Use({[](http::Exchange& exchange, const Handler& next) -> boost::asio::awaitable<void> {
    exchange.reply_headers().Set("X-Chain", "yes");
    co_await next(exchange);
  }});
  const auto named = [](std::string name) {
    return [name](http::Exchange& exchange) { return exchange.Reply(200, "text/plain", name); };
  };
  router.Add("GET", "/v1/models", named("models"));
  router.Add("POST", "/v1/responses", named("responses"));
  router.Add("GET", "/healthz", named("health"), {.logged = false});
  router.Add("GET", "/v1/models/*", named("model"));
  router.Add("*", "/v1/responses/*", named("below responses"));
  router.Add("GET", "/", named("home"));
  router.Seal();
  return router;
}

// What the route answers, with its chain.
std::string Answer(const Handler& handler) {
  testing::MemorySink sink;
  http::Exchange exchange(http::Request{}, sink);
  testing::RunToEnd(handler(exchange));
  return std::to_string(sink.status) + " " + sink.body + " " +
         std::string(sink.headers.Get("X-Chain"));
}

TEST(Router, ResolvesRoutesLabelsAndFlags) {
  const Router router = Sample();
  struct Case {
    const char* method;
    const char* path;
    const char* answer;
    const char* label;
    bool logged;
  };
  const Case cases[] = {
      {"GET", "/v1/models", "200 models yes", "/v1/models", true},
      {"HEAD", "/v1/models", "200 models yes", "/v1/models", true},  // the GET route serves HEAD
      {"POST", "/v1/models", "404 404 page not found yes", "unmatched", true},
      {"GET", "/v1/models/", "404 404 page not found yes", "unmatched", true},
      {"GET", "/V1/MODELS", "404 404 page not found yes", "unmatched", true},
      {"GET", "/healthz", "200 health yes", "/healthz", false},
      {"GET", "/", "200 home yes", "/", true},
      {"GET", "/secret/../v1/models", "404 404 page not found yes", "unmatched", true},
      // Patterns: any longer path below the base, after the exact routes.
      {"GET", "/v1/models/claude-x", "200 model yes", "/v1/models/*", true},
      {"POST", "/v1/models/claude-x", "404 404 page not found yes", "unmatched", true},
      {"DELETE", "/v1/responses/resp_1", "200 below responses yes", "/v1/responses/*", true},
      {"POST", "/v1/responses", "200 responses yes", "/v1/responses", true},
      {"GET", "/v1/modelsx", "404 404 page not found yes", "unmatched", true},
  };
  for (const auto& [method, path, answer, label, logged] : cases) {
    const RouteMatch match = router.Resolve(method, path);
    EXPECT_EQ(Answer(*match.handler), answer) << method << " " << path;
    EXPECT_EQ(match.label, label) << method << " " << path;
    EXPECT_EQ(match.logged, logged) << method << " " << path;
  }
}

TEST(Router, TrailingSlashTargets) {
  const Router router = Sample();
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"GET", "/v1/models/", "/v1/models"},
      {"POST", "/v1/responses/", "/v1/responses"},
      {"GET", "/v1/models", std::nullopt},    // the route itself
      {"POST", "/v1/models/", std::nullopt},  // no POST route there
      {"GET", "/healthz//", std::nullopt},    // only one slash is taken away
      {"GET", "/", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const auto& [method, path, target] : cases) {
    EXPECT_EQ(router.TrailingSlashTarget(method, path), target) << method << " " << path;
  }
}

}  // namespace
}  // namespace gw::service
