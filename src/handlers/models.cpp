#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "calls/auth.h"
#include "calls/call_end.h"
#include "calls/errors.h"
#include "calls/prepare.h"
#include "calls/upstream_call.h"
#include "core/json.h"
#include "core/json_read.h"
#include "handlers/handlers.h"
#include "http/redirect.h"
#include "models/account_list.h"
#include "models/names.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "upstream/client.h"
#include "wire/credentials.h"

namespace gw::handlers {
namespace asio = boost::asio;

namespace {

// A listed model: its name, and its limits where they are known.
struct ListedModel {
  std::string_view name;
  std::optional<ModelLimits> limits;
};

// The members OpenAI-compatible servers give the window and output limit in: OpenRouter's
// context_length and max_completion_tokens, vLLM's max_model_len. Generic objects: keys ascending.
void WriteModel(json::Writer& writer, const ListedModel& model, std::int64_t created) {
  const std::string_view name = model.name;
  writer.BeginObject();
  if (model.limits) {
    writer.Key("context_length");
    writer.Integer(model.limits->context_window);
  }
  writer.Key("created");
  writer.Integer(created);
  writer.Key("id");
  writer.String(name);
  if (model.limits) {
    writer.Key("max_completion_tokens");
    writer.Integer(model.limits->max_output);
    writer.Key("max_model_len");
    writer.Integer(model.limits->context_window);
  }
  writer.Key("object");
  writer.String("model");
  writer.Key("owned_by");
  writer.String(name.starts_with("claude")                              ? "anthropic"
                : name.starts_with("gpt") || name.starts_with("openai") ? "openai"
                                                                        : "snowflake");
  writer.EndObject();
}

}  // namespace

namespace {

// The limits of the model a listed name stands for (through the aliases and the fixed map) on the
// upstream completions go to: the operator's, else the catalog's.
std::optional<ModelLimits> LimitsFor(std::string_view name, const Settings& settings) {
  std::string upstream(name);
  if (auto alias = AliasFor(settings.model_aliases, name)) {
    upstream = std::move(*alias);
  } else if (auto mapped = ModelMap::Lookup(name)) {
    upstream = std::string(*mapped);
  }
  return LimitsOn(settings.models(), upstream);
}

// What a listing holds: the fixed map's names, then the others, each once, with their limits.
std::vector<ListedModel> ListedModels(const std::vector<std::string>& extra,
                                      const Settings& settings) {
  std::vector<ListedModel> models;
  const auto add = [&](std::string_view name) {
    const bool listed = std::any_of(models.begin(), models.end(), [name](const ListedModel& model) {
      return model.name == name;
    });
    if (!listed) models.push_back({name, LimitsFor(name, settings)});
  };
  for (const auto& model : ModelMap::Entries()) add(model.client);
  for (const auto& name : extra) add(name);
  return models;
}

// RFC 3339 in UTC, as Anthropic's model list writes its dates.
std::string Rfc3339(std::int64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void WriteAnthropicModel(json::Writer& writer, const ListedModel& model,
                         const std::string& created) {
  writer.BeginObject();
  writer.Key("type");
  writer.String("model");
  writer.Key("id");
  writer.String(model.name);
  writer.Key("display_name");
  writer.String(model.name);
  writer.Key("created_at");
  writer.String(created);
  if (model.limits) {
    writer.Key("max_input_tokens");
    writer.Integer(model.limits->context_window);
    writer.Key("max_tokens");
    writer.Integer(model.limits->max_output);
  }
  writer.EndObject();
}

// Whether the request comes from an Anthropic client: they send their API version with every
// request, and may send their key in x-api-key.
bool FromAnthropicClient(const http::Exchange& exchange) {
  return !exchange.request().headers.Get("anthropic-version").empty();
}

// The names the client may see beside the fixed list: the operator's exact aliases (a name a
// client can only learn here, such as a claude-* name for another family, which Claude Code's
// model discovery keeps), then with a valid key the account's own models.
asio::awaitable<std::vector<std::string>> ListingExtras(http::Exchange& exchange,
                                                        const Settings& settings, bool anthropic) {
  std::vector<std::string> extra;
  for (const auto& alias : settings.model_aliases) {
    if (alias.pattern.find('*') == std::string::npos) extra.push_back(alias.pattern);
  }
  const auto check = CheckAuthorization(ClientAuthorization(exchange, anthropic));
  if (check.problem != CredentialsProblem::kNone) co_return extra;
  const auto names = co_await AccountModels(exchange, settings, check.credentials);
  if (names) extra.insert(extra.end(), names->begin(), names->end());
  co_return extra;
}

}  // namespace

namespace {

std::string ModelListJson(std::int64_t created, const std::vector<ListedModel>& models) {
  std::string out;
  json::Writer writer(out);
  // Both objects are generic, so their keys go out in ascending order.
  writer.BeginObject();
  writer.Key("data");
  writer.BeginArray();
  for (const auto& model : models) WriteModel(writer, model, created);
  writer.EndArray();
  writer.Key("object");
  writer.String("list");
  writer.EndObject();
  return out;
}

std::string AnthropicModelListJson(std::int64_t created_seconds,
                                   const std::vector<ListedModel>& models) {
  const std::string created = Rfc3339(created_seconds);
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("data");
  writer.BeginArray();
  for (const auto& model : models) WriteAnthropicModel(writer, model, created);
  writer.EndArray();
  writer.Key("has_more");
  writer.Bool(false);
  writer.Key("first_id");
  writer.String(models.front().name);
  writer.Key("last_id");
  writer.String(models.back().name);
  writer.EndObject();
  return out;
}

}  // namespace

boost::asio::awaitable<void> GetModels(http::Exchange& exchange, const Settings& settings) {
  const bool anthropic = FromAnthropicClient(exchange);
  const std::vector<std::string> extra = co_await ListingExtras(exchange, settings, anthropic);
  const std::vector<ListedModel> models = ListedModels(extra, settings);
  std::string body = anthropic ? AnthropicModelListJson(UnixSeconds(), models)
                               : ModelListJson(UnixSeconds(), models);
  co_await exchange.ReplyJson(200, std::move(body));
}

boost::asio::awaitable<void> GetModel(http::Exchange& exchange, const Settings& settings) {
  const bool anthropic = FromAnthropicClient(exchange);
  if (anthropic) exchange.set_error_shape(http::ErrorShape::kAnthropic);
  constexpr std::string_view kBase = "/v1/models/";
  const std::string_view id = std::string_view(exchange.request().path).substr(kBase.size());
  const std::vector<std::string> extra = co_await ListingExtras(exchange, settings, anthropic);
  const std::vector<ListedModel> models = ListedModels(extra, settings);
  const auto found = std::find_if(models.begin(), models.end(),
                                  [id](const ListedModel& model) { return model.name == id; });
  if (found == models.end()) {
    const std::string message = "The model '" + std::string(id) + "' does not exist";
    co_await ReplyError(exchange, 404, message, "invalid_request_error", "model_not_found");
    co_return;
  }
  std::string body;
  json::Writer writer(body);
  if (anthropic) {
    EnsureRequestId(exchange);
    WriteAnthropicModel(writer, *found, Rfc3339(UnixSeconds()));
  } else {
    WriteModel(writer, *found, UnixSeconds());
  }
  co_await exchange.ReplyJson(200, std::move(body));
}

boost::asio::awaitable<void> AnthropicNotFound(http::Exchange& exchange) {
  const std::string message = "Not found: " + exchange.request().method + " " +
                              exchange.request().path +
                              " (this gateway serves POST /v1/messages and "
                              "/v1/messages/count_tokens)";
  co_await ReplyError(exchange, 404, message, "not_found_error", "NOT_FOUND");
}

boost::asio::awaitable<void> RedirectHome(http::Exchange& exchange, std::string home_url) {
  exchange.reply_headers().Set("Location", home_url);
  co_await exchange.Reply(302, "text/html; charset=utf-8", http::RedirectBody(home_url, "Found"));
}

}  // namespace gw::handlers
