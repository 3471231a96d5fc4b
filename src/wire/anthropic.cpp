/*
 * Turns a Messages-API request body into an AnthropicRequest, and turns this system's messages,
 * usage counts and errors back into that API's JSON. ReadAnthropicRequest parses the body, then
 * checks member after member and moves the larger approved parts out of the parsed document, so a
 * member's check has to run before its move. The first failed check ends the reading, and its
 * text, a path and a reason, is what the caller gets. On the way out, the Write overloads share
 * one writer: a message opens its object and lets its blocks and usage write themselves into it.
 */
#include "wire/anthropic.h"

#include <algorithm>
#include <array>

#include "core/json_read.h"

namespace gw {
namespace {

using json::TextOf;

// An explicit JSON null counts as absent: "tools": null passes as if it had not been sent, while a
// null "model" is refused with "Field required", just like a missing one.
bool Present(const json::Value* value) { return value != nullptr && !value->is_null(); }

// Joins path and reason, so "messages.0.role" gives "messages.0.role: Input should be ...". The
// Failure converts to a Status as well as to a Result, which lets the small checks and
// ReadAnthropicRequest return it alike.
Failure Wrong(std::string path, std::string_view should) {
  return Failure{std::move(path) + ": " + std::string(should)};
}

// Content blocks: a list of objects, each with a string type.
Status CheckBlocks(const json::Value& content, const std::string& path) {
  // Callers let a plain string through before they get here, because a string fails this test. An
  // empty list passes, as the loop then has nothing to refuse.
  if (!content.is_array()) return Wrong(path, "Input should be a valid list");
  const auto& blocks = content.get_array();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string at = path + "." + std::to_string(i);
    if (!blocks[i].is_object()) return Wrong(at, "Input should be a valid dictionary");
    // The lookup comes first so that at() runs on a key known to exist. A missing type and one
    // that is not a string give the same message, and an unknown type name passes.
    if (!blocks[i].get_object().if_contains("type") ||
        !blocks[i].get_object().at("type").is_string()) {
      return Wrong(at + ".type", "Field required");
    }
  }
  return Ok();
}

// Ok promises that value is non-null and holds an array; ReadAnthropicRequest dereferences the
// pointer on the strength of it. An empty array is accepted.
Status CheckMessages(const json::Value* value) {
  if (!Present(value)) return Wrong("messages", "Field required");
  if (!value->is_array()) return Wrong("messages", "Input should be a valid list");
  const auto& messages = value->get_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string at = "messages." + std::to_string(i);
    if (!messages[i].is_object()) return Wrong(at, "Input should be a valid dictionary");
    const auto& message = messages[i].get_object();
    const std::string_view role = TextOf(message.if_contains("role"));
    // Claude Code sends system messages between turns; the SDK's types allow them.
    if (role != "user" && role != "assistant" && role != "system") {
      return Wrong(at + ".role", "Input should be 'user', 'assistant' or 'system'");
    }
    const auto* content = message.if_contains("content");
    // Null content is refused like missing content, but an empty string passes on the next line.
    // Anything else must be a block list, whose errors extend the path: a bad fifth block in the
    // third message is reported at "messages.2.content.4".
    if (!Present(content)) return Wrong(at + ".content", "Field required");
    if (content->is_string()) continue;
    if (auto checked = CheckBlocks(*content, at + ".content"); !checked) return checked;
  }
  return Ok();
}

Status CheckTools(const json::Value& tools) {
  if (!tools.is_array()) return Wrong("tools", "Input should be a valid list");
  const auto& list = tools.get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = "tools." + std::to_string(i);
    if (!list[i].is_object()) return Wrong(at, "Input should be a valid dictionary");
    const auto& tool = list[i].get_object();
    if (TextOf(tool.if_contains("name")).empty()) return Wrong(at + ".name", "Field required");
    const auto* schema = tool.if_contains("input_schema");
    // A tool may come without a schema, or with a null one, since server tools share this list
    // with custom ones. A schema that is present has to be an object; what it contains is not
    // looked at.
    if (Present(schema) && !schema->is_object()) {
      return Wrong(at + ".input_schema", "Input should be a valid dictionary");
    }
  }
  return Ok();
}

// Leaves out untouched when the member is absent or null, so the empty optional keeps "not sent"
// apart from a sent 0. Only the type is tested here, not the range.
Status ReadNumberAt(json::Value* value, std::string_view key, std::optional<double>& out) {
  if (!Present(value)) return Ok();
  if (!value->is_number()) return Wrong(std::string(key), "Input should be a valid number");
  out = value->to_number<double>();
  return Ok();
}

// Fills the request as it goes, so it may be partly written when this fails; the caller then
// returns the error and drops the request.
Status ReadThinking(json::Value* value, AnthropicRequest& request) {
  if (!Present(value)) return Ok();
  if (!value->is_object()) return Wrong("thinking", "Input should be a valid dictionary");
  auto& thinking = value->get_object();
  request.thinking = TextOf(thinking.if_contains("type"));
  if (request.thinking != "enabled" && request.thinking != "adaptive" &&
      request.thinking != "disabled") {
    return Wrong("thinking.type", "Input should be 'enabled', 'adaptive' or 'disabled'");
  }
  request.thinking_display = TextOf(thinking.if_contains("display"));
  // Only "enabled" needs a budget. For "adaptive" and "disabled" a budget_tokens member is not
  // looked at, and thinking_budget stays 0.
  if (request.thinking != "enabled") return Ok();
  auto* budget = thinking.if_contains("budget_tokens");
  if (!Present(budget)) return Wrong("thinking.enabled.budget_tokens", "Field required");
  if (!json::ReadInteger(*budget, request.thinking_budget)) {
    return Wrong("thinking.enabled.budget_tokens", "Input should be a valid integer");
  }
  // The limit is inclusive: 1024 passes and 1023 is refused. The budget is not compared with
  // max_tokens.
  if (request.thinking_budget < 1024) {
    return Wrong("thinking.enabled.budget_tokens", "Input should be greater than or equal to 1024");
  }
  return Ok();
}

// A structured-output format: the API knows one type, "json_schema", with an object schema.
Status ReadOutputFormat(const json::Value* value, const std::string& at,
                        AnthropicRequest& request) {
  // Returning without touching output_format matters because this runs twice for one request: an
  // absent second form must not wipe out what the first one set.
  if (!Present(value)) return Ok();
  if (!value->is_object()) return Wrong(at, "Input should be a valid dictionary");
  const auto& format = value->get_object();
  if (TextOf(format.if_contains("type")) != "json_schema") {
    return Wrong(at + ".type", "Input should be 'json_schema'");
  }
  const auto* schema = format.if_contains("schema");
  if (!Present(schema)) return Wrong(at + ".schema", "Field required");
  if (!schema->is_object()) return Wrong(at + ".schema", "Input should be a valid dictionary");
  // Keeps a copy of the whole format object, "type" included, and not just the schema. It replaces
  // a format stored by an earlier call.
  request.output_format = *value;
  return Ok();
}

}  // namespace

// Checks run in a fixed order and stop at the first failure, so a body with no model and a broken
// message list is told only about the model.
Result<AnthropicRequest> ReadAnthropicRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Failure{parsed.error()};
  if (!parsed->is_object()) return Failure{"The request body should be a JSON object"};
  auto& object = parsed->get_object();
  AnthropicRequest request;

  auto* model = object.if_contains("model");
  if (!Present(model)) return Wrong("model", "Field required");
  if (!model->is_string() || model->get_string().empty()) {
    return Wrong("model", "Input should be a non-empty string");
  }
  request.model = model->get_string();

  auto* messages = object.if_contains("messages");
  // This has to come before the dereference below, since messages is null when the member is
  // missing. The error is wrapped anew because a Status is not a Result.
  if (auto checked = CheckMessages(messages); !checked) return Failure{checked.error()};
  // Moves the array's contents out but leaves the "messages" key in the object, so the loop over
  // the members at the end still meets it.
  request.messages = std::move(messages->get_array());

  // A string prompt is taken as it is, even when empty; any other shape must pass CheckBlocks.
  // With no system member, request.system stays null.
  if (auto* system = object.if_contains("system"); Present(system)) {
    if (!system->is_string()) {
      if (auto checked = CheckBlocks(*system, "system"); !checked) return Failure{checked.error()};
    }
    request.system = std::move(*system);
  }
  if (auto* tools = object.if_contains("tools"); Present(tools)) {
    if (auto checked = CheckTools(*tools); !checked) return Failure{checked.error()};
    request.tools = std::move(tools->get_array());
  }
  // A choice that is not an object gets an empty type, which matches none of the four names. So
  // the bare string "auto" is refused with the message for a wrong type, while {"type": "auto"}
  // passes.
  if (auto* choice = object.if_contains("tool_choice"); Present(choice)) {
    const std::string_view type =
        choice->is_object() ? TextOf(choice->get_object().if_contains("type")) : "";
    if (type != "auto" && type != "any" && type != "tool" && type != "none") {
      return Wrong("tool_choice.type", "Input should be 'auto', 'any', 'tool' or 'none'");
    }
    // get_object() holds here because type can be "tool" only when choice is an object. The name
    // is not compared with the names in tools.
    if (type == "tool" && TextOf(choice->get_object().if_contains("name")).empty()) {
      return Wrong("tool_choice.tool.name", "Field required");
    }
    // The move comes last, after type and name have been read out of choice.
    request.tool_choice = std::move(*choice);
  }
  if (auto* max_tokens = object.if_contains("max_tokens"); Present(max_tokens)) {
    if (!json::ReadInteger(*max_tokens, request.max_tokens)) {
      return Wrong("max_tokens", "Input should be a valid integer");
    }
    // Refusing a sent 0 keeps 0 in request.max_tokens free to mean that the client set no limit.
    if (request.max_tokens < 1) return Wrong("max_tokens", "Input should be greater than 0");
  }
  if (auto read =
          ReadNumberAt(object.if_contains("temperature"), "temperature", request.temperature);
      !read) {
    return Failure{read.error()};
  }
  if (auto read = ReadNumberAt(object.if_contains("top_p"), "top_p", request.top_p); !read) {
    return Failure{read.error()};
  }
  // Shares the reader of temperature and top_p, so top_k is held as an optional double as well.
  if (auto read = ReadNumberAt(object.if_contains("top_k"), "top_k", request.top_k); !read) {
    return Failure{read.error()};
  }
  if (auto* stop = object.if_contains("stop_sequences"); Present(stop)) {
    if (!json::ReadTextList(*stop, request.stop_sequences)) {
      return Wrong("stop_sequences", "Input should be a valid list of strings");
    }
  }
  if (auto* stream = object.if_contains("stream"); Present(stream)) {
    if (!stream->is_bool()) return Wrong("stream", "Input should be a valid boolean");
    request.stream = stream->get_bool();
  }
  if (auto read = ReadThinking(object.if_contains("thinking"), request); !read) {
    return Failure{read.error()};
  }
  // The beta form first: output_config.format, the current one, wins when both are sent.
  if (auto read = ReadOutputFormat(object.if_contains("output_format"), "output_format", request);
      !read) {
    return Failure{read.error()};
  }
  // The effort text is stored without being checked against a list of levels. A bad output_format
  // has already ended the reading by now, even if the format in here is good.
  if (const auto* config = object.if_contains("output_config"); Present(config)) {
    if (!config->is_object()) return Wrong("output_config", "Input should be a valid dictionary");
    request.effort = TextOf(config->get_object().if_contains("effort"));
    if (auto read = ReadOutputFormat(config->get_object().if_contains("format"),
                                     "output_config.format", request);
        !read) {
      return Failure{read.error()};
    }
  }
  // Must name each member read above: one that is read but not listed here would also be reported
  // as unread. The array's size has to grow with the list.
  static constexpr std::array<std::string_view, 14> kRead = {
      "model",      "messages",      "system",        "tools",          "tool_choice",
      "max_tokens", "temperature",   "top_p",         "stop_sequences", "stream",
      "thinking",   "output_format", "output_config", "top_k"};
  // Unknown members are noted by name, not refused: a body with "model", "messages" and "metadata"
  // leaves just "metadata" in unread_members. An unknown member is listed even when its value is
  // null.
  for (const auto& member : object) {
    if (std::find(kRead.begin(), kRead.end(), member.key()) == kRead.end()) {
      request.unread_members.emplace_back(member.key());
    }
  }
  return request;
}

// Only the presence of an object counts; its contents are not examined, and a null or a string is
// no mark.
bool HasCacheControl(const json::Object& block) {
  const auto* mark = block.if_contains("cache_control");
  return mark != nullptr && mark->is_object();
}

// The cache counts are clamped first because the input count is what remains of the prompt after
// them. With 1000 prompt tokens, 600 cached and 100 written to the cache, input_tokens is 300. If
// the parts exceed the prompt, say 600 cached of 500, the result is 0 and not -100.
AnthropicUsage AnthropicUsageOf(const UsageInfo& usage) {
  AnthropicUsage counts;
  counts.cache_read_input_tokens = std::max<std::int64_t>(usage.CachedTokens.value_or(0), 0);
  counts.cache_creation_input_tokens = std::max<std::int64_t>(usage.CacheWriteTokens, 0);
  counts.input_tokens = std::max<std::int64_t>(
      usage.PromptTokens - counts.cache_read_input_tokens - counts.cache_creation_input_tokens, 0);
  counts.output_tokens = std::max<std::int64_t>(usage.CompletionTokens, 0);
  return counts;
}

void Write(json::Writer& writer, const AnthropicUsage& usage) {
  writer.BeginObject();
  writer.Key("input_tokens");
  writer.Integer(usage.input_tokens);
  writer.Key("cache_creation_input_tokens");
  writer.Integer(usage.cache_creation_input_tokens);
  writer.Key("cache_read_input_tokens");
  writer.Integer(usage.cache_read_input_tokens);
  writer.Key("output_tokens");
  writer.Integer(usage.output_tokens);
  writer.EndObject();
}

// Writes the type, then only the fields that belong to the kind; values left in the other fields
// are ignored. A thinking block gets its "signature" key even when the signature is empty.
void Write(json::Writer& writer, const AnthropicBlock& block) {
  writer.BeginObject();
  writer.Key("type");
  switch (block.kind) {
    case AnthropicBlock::Kind::kText:
      writer.String("text");
      writer.Key("text");
      writer.String(block.text);
      break;
    case AnthropicBlock::Kind::kThinking:
      writer.String("thinking");
      writer.Key("thinking");
      writer.String(block.text);
      writer.Key("signature");
      writer.String(block.signature);
      break;
    case AnthropicBlock::Kind::kToolUse:
      writer.String("tool_use");
      writer.Key("id");
      writer.String(block.id);
      writer.Key("name");
      writer.String(block.name);
      writer.Key("input");
      // The input goes out raw, so it must already be valid JSON text. A tool call without
      // arguments becomes {}, since writing nothing would leave the key with no value.
      writer.Raw(block.input.empty() ? std::string_view("{}") : std::string_view(block.input));
      break;
  }
  writer.EndObject();
}

// Each key is written whatever the message holds: no content gives an empty array, and an empty
// stop_reason or stop_sequence gives null instead of dropping the key.
void Write(json::Writer& writer, const AnthropicMessage& message) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(message.id);
  writer.Key("type");
  writer.String("message");
  writer.Key("role");
  writer.String("assistant");
  writer.Key("model");
  writer.String(message.model);
  writer.Key("content");
  writer.BeginArray();
  for (const auto& block : message.content) Write(writer, block);
  writer.EndArray();
  writer.Key("stop_reason");
  if (message.stop_reason.empty()) {
    writer.Null();
  } else {
    writer.String(message.stop_reason);
  }
  writer.Key("stop_sequence");
  if (message.stop_sequence.empty()) {
    writer.Null();
  } else {
    writer.String(message.stop_sequence);
  }
  writer.Key("usage");
  Write(writer, message.usage);
  writer.EndObject();
}

// Statuses without a case of their own fall on either side of 500: 422 becomes
// invalid_request_error, while 500 and 502 become api_error. The views point at string literals,
// so they stay valid for the whole run.
std::string_view AnthropicErrorType(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 402:
      return "billing_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
    case 529:
      return "overloaded_error";
    case 504:
      return "timeout_error";
    default:
      return status < 500 ? "invalid_request_error" : "api_error";
  }
}

// Codes are compared exactly, case included; one that is not listed becomes api_error.
std::string_view AnthropicStreamErrorType(std::string_view code) {
  if (code == "SHUTTING_DOWN") return "overloaded_error";
  if (code == "GATEWAY_TIMEOUT") return "timeout_error";
  return "api_error";
}

// The outer "type" is the constant "error", while the type argument names the kind inside the
// nested object. The request_id sits beside that object, not in it.
std::string AnthropicErrorJson(std::string_view type, std::string_view message,
                               std::string_view request_id) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("type");
  writer.String("error");
  writer.Key("error");
  writer.BeginObject();
  writer.Key("type");
  writer.String(type);
  writer.Key("message");
  writer.String(message);
  writer.EndObject();
  if (!request_id.empty()) {
    writer.Key("request_id");
    writer.String(request_id);
  }
  writer.EndObject();
  return out;
}

}  // namespace gw
