#include "handlers/errors.h"

#include "core/json.h"

namespace gw::handlers {

std::string ErrorEnvelopeJson(std::string_view message, std::string_view type,
                              std::string_view code) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Key("message");
  writer.String(message);
  writer.Key("type");
  writer.String(type);
  writer.Key("code");
  writer.String(code);
  writer.EndObject();
  writer.EndObject();
  return out;
}

boost::asio::awaitable<void> ReplyError(http::Exchange& exchange, int status,
                                        std::string_view message, std::string_view type,
                                        std::string_view code) {
  co_await exchange.ReplyJson(status, ErrorEnvelopeJson(message, type, code));
}

boost::asio::awaitable<void> RequestTooLarge(http::Exchange& exchange) {
  co_await ReplyError(exchange, 413, "Request body too large", "invalid_request_error",
                      "REQUEST_TOO_LARGE");
}

}  // namespace gw::handlers
