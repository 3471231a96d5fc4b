#include "wire/models.h"
#include "core/json.h"
#include "handlers/handlers.h"
#include "http/redirect.h"
#include "runtime/clock.h"

namespace gw::handlers {
std::string ModelListJson(std::int64_t (*now_seconds)()) {
  std::string out;
  json::Writer writer(out);
  // Both objects are generic, so their keys go out in ascending order.
  writer.BeginObject();
  writer.Key("data");
  writer.BeginArray();
  for (const auto& model : ModelMap::Entries()) {
    writer.BeginObject();
    writer.Key("created");
    writer.Integer(now_seconds());
    writer.Key("id");
    writer.String(model.client);
    writer.Key("object");
    writer.String("model");
    writer.Key("owned_by");
    writer.String(model.client.starts_with("claude") ? "anthropic" : "openai");
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("object");
  writer.String("list");
  writer.EndObject();
  return out;
}

boost::asio::awaitable<void> GetModels(http::Exchange& exchange) {
  co_await exchange.ReplyJson(200, ModelListJson(UnixSeconds));
}

boost::asio::awaitable<void> RedirectHome(http::Exchange& exchange, std::string home_url) {
  exchange.reply_headers().Set("Location", home_url);
  co_await exchange.Reply(302, "text/html; charset=utf-8", http::RedirectBody(home_url, "Found"));
}

}  // namespace gw::handlers
