#include "service/router.h"

namespace gw::service {

Handler Compose(const std::vector<Middleware>& middleware, Handler handler) {
  Handler composed = std::move(handler);
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    composed = [step = *it, next = std::move(composed)](http::Exchange& exchange) {
      return step(exchange, next);
    };
  }
  return composed;
}

boost::asio::awaitable<void> NotFound(http::Exchange& exchange) {
  co_await exchange.Reply(404, "text/plain", "404 page not found");
}

void Router::Add(std::string method, std::string path, Handler handler, RouteOptions options) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), options, {}});
}

void Router::Seal() {
  for (auto& route : routes_) route.composed = Compose(middleware_, route.handler);
  not_found_ = Compose(middleware_, NotFound);
}

const Router::Route* Router::Match(std::string_view method, std::string_view path) const {
  // HEAD is served by the GET route; the server leaves out the body.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& route : routes_) {
    if (route.method == wanted && route.path == path) return &route;
  }
  // Then the patterns, in the order added: "/base/*" takes any path below /base/.
  for (const auto& route : routes_) {
    if (!route.path.ends_with('*') || (route.method != "*" && route.method != wanted)) continue;
    const std::string_view base = std::string_view(route.path).substr(0, route.path.size() - 1);
    if (path.size() > base.size() && path.starts_with(base)) return &route;
  }
  return nullptr;
}

RouteMatch Router::Resolve(std::string_view method, std::string_view path) const {
  const Route* route = Match(method, path);
  if (route == nullptr) return {&not_found_, "unmatched", true, http::ErrorShape::kOpenAI};
  return {&route->composed, route->path, route->options.logged, route->options.errors};
}

std::optional<std::string> Router::TrailingSlashTarget(std::string_view method,
                                                       std::string_view path) const {
  if (path.empty() || Match(method, path) != nullptr) return std::nullopt;
  std::string other(path);
  if (path.size() > 1 && path.back() == '/') {
    other.pop_back();
  } else {
    other += '/';
  }
  if (Match(method, other) == nullptr) return std::nullopt;
  return other;
}

}  // namespace gw::service
