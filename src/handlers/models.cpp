#include <ctime>

#include "core/json.h"
#include "handlers/handlers.h"
#include "wire/models.h"

namespace gw::handlers {
namespace {

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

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

std::string RedirectBody(std::string_view location, std::string_view status_text) {
  std::string escaped;
  for (const char c : location) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return "<a href=\"" + escaped + "\">" + std::string(status_text) + "</a>.\n\n";
}

boost::asio::awaitable<void> RedirectHome(http::Exchange& exchange, std::string home_url) {
  exchange.reply_headers().Set("Location", home_url);
  co_await exchange.Reply(302, "text/html; charset=utf-8", RedirectBody(home_url, "Found"));
}

}  // namespace gw::handlers
