// Routes: method and path to handler, the middleware chain around them, and the answers for paths
// that match no route (404) or match one but for a trailing slash (redirect).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"

namespace gw::service {

using Handler = std::function<boost::asio::awaitable<void>(http::Exchange&)>;
using Middleware =
    std::function<boost::asio::awaitable<void>(http::Exchange&, const Handler& next)>;

// Wraps `handler` so a request passes the middleware in list order on the way in.
Handler Compose(const std::vector<Middleware>& middleware, Handler handler);

struct RouteOptions {
  bool logged = true;  // the request logger writes a line for each request
  http::ErrorShape errors = http::ErrorShape::kOpenAI;
};

// What a request's method and path resolve to.
struct RouteMatch {
  const Handler* handler;  // the composed route handler, or the composed 404 handler
  std::string_view label;  // the route's path for metrics, or "unmatched": client paths never
                           // become label values
  bool logged = true;
  http::ErrorShape errors = http::ErrorShape::kOpenAI;
};

class Router {
 public:
  // `path` may end in "*": any longer path that begins with the rest (exact routes win); `method`
  // "*" takes every method.
  void Add(std::string method, std::string path, Handler handler, RouteOptions options = {});
  // Wraps every route registered so far, and those to come, in the chain.
  void Use(std::vector<Middleware> middleware) { middleware_ = std::move(middleware); }

  RouteMatch Resolve(std::string_view method, std::string_view path) const;
  // A handler behind the same middleware as the routes, for answers the server decides itself.
  Handler Wrap(Handler handler) const { return Compose(middleware_, std::move(handler)); }

  // When only a trailing slash (present or missing) stands between the path and a route of this
  // method: the path to redirect to.
  std::optional<std::string> TrailingSlashTarget(std::string_view method,
                                                 std::string_view path) const;

  // Composes the chain around each route; call once after all routes and middleware are set.
  void Seal();

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
    Handler composed;
  };
  const Route* Match(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
};

// Answers the server decides itself, behind the middleware: `too_large` for a body over the
// limit, `busy` for one that would take request bodies past their shared memory budget.
struct Refusals {
  Handler too_large;
  Handler busy;
};

// The framework's plain answer for unmatched paths: 404, text/plain, "404 page not found".
boost::asio::awaitable<void> NotFound(http::Exchange& exchange);

}  // namespace gw::service
