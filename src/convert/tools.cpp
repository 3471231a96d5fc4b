#include "convert/tools.h"

#include "convert/schema.h"
#include "core/json_read.h"

namespace gw {

Result<ConvertedTools> ProcessToolsRequest(const std::vector<OpenAITool>& tools,
                                           const std::optional<json::Value>& tool_choice) {
  bool valid = !tools.empty();
  for (const auto& tool : tools) {
    if (!valid) break;
    valid = tool.Type == "function" && !tool.Function.GetName().empty();
  }
  if (!valid) {
    return Failure{
        "invalid tools format: each tool must be an object with type 'function' and a "
        "function.name property"};
  }
  ConvertedTools converted{ConvertOpenAIToolsToCortex(tools), {}, true};
  // The upstream has no "none": the tools stay declared (the conversation may hold their calls)
  // and whatever call comes back anyway is left out of the reply.
  if (tool_choice && tool_choice->is_string() && tool_choice->get_string() == "none") {
    converted.calls_allowed = false;
  } else {
    converted.choice = ConvertOpenAIToolChoiceToCortex(tool_choice);
  }
  return converted;
}

std::vector<CortexTool> ConvertOpenAIToolsToCortex(const std::vector<OpenAITool>& tools) {
  std::vector<CortexTool> converted;
  converted.reserve(tools.size());
  for (const auto& tool : tools) {
    CortexInputSchema schema{"object", {}, {}, {}};
    if (const auto& parameters = tool.Function.Parameters) {
      json::Object cleaned = CleanToolSchema(*parameters);
      if (auto* properties = cleaned.if_contains("properties");
          properties != nullptr && properties->is_object()) {
        schema.Properties = std::move(properties->get_object());
      }
      if (const auto* required = cleaned.if_contains("required");
          required != nullptr && required->is_array()) {
        for (const auto& name : required->get_array()) {
          if (name.is_string()) schema.Required.emplace_back(name.get_string());
        }
      }
      // Nested models (Pydantic's "$defs", zod's "definitions") that the properties refer to.
      for (const std::string_view key : {"$defs", "definitions"}) {
        if (auto* definitions = cleaned.if_contains(key);
            definitions != nullptr && definitions->is_object()) {
          schema.Definitions.emplace(key, std::move(*definitions));
        }
      }
    }
    converted.push_back(CortexTool{CortexToolSpec{"generic", tool.Function.GetName(),
                                                  tool.Function.Description, std::move(schema)}});
  }
  return converted;
}

CortexToolChoice ConvertOpenAIToolChoiceToCortex(const std::optional<json::Value>& choice) {
  if (!choice) return {"auto", {}};
  if (choice->is_string()) {
    const auto& text = choice->get_string();
    if (text == "required") return {"required", {}};
    return {"auto", {}};
  }
  if (choice->is_object()) {
    const auto& object = choice->get_object();
    const auto* type = object.if_contains("type");
    if (type != nullptr && type->is_string() && type->get_string() == "function") {
      // The chat form names the tool in "function", the responses form beside "type".
      const auto* function = object.if_contains("function");
      const json::Object& holder =
          function != nullptr && function->is_object() ? function->get_object() : object;
      const auto* name = holder.if_contains("name");
      if (name != nullptr && name->is_string()) return {"tool", {std::string(name->get_string())}};
    }
  }
  return {"auto", {}};
}

json::Value SafeJSONParse(const std::optional<json::Value>& value) {
  if (!value || value->is_null()) return json::Object{};
  if (!value->is_string()) return *value;
  const auto& text = value->get_string();
  auto parsed = json::Parse(std::string_view(text.data(), text.size()));
  if (!parsed) return *value;
  return std::move(*parsed);
}

std::string ConvertContentArrayToString(const std::optional<json::Value>& content) {
  if (!content) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (!content->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& part : content->get_array()) {
    if (!part.is_object()) continue;
    const auto& object = part.get_object();
    const auto* type = object.if_contains("type");
    const auto* text = object.if_contains("text");
    if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
    if (text == nullptr || !text->is_string()) continue;
    if (!first) joined += "\n\n";
    joined += text->get_string();
    first = false;
  }
  return joined;
}

}  // namespace gw
