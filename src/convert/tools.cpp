#include "convert/tools.h"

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
  return ConvertedTools{ConvertOpenAIToolsToCortex(tools),
                        ConvertOpenAIToolChoiceToCortex(tool_choice)};
}

std::vector<CortexTool> ConvertOpenAIToolsToCortex(const std::vector<OpenAITool>& tools) {
  std::vector<CortexTool> converted;
  converted.reserve(tools.size());
  for (const auto& tool : tools) {
    CortexInputSchema schema{"object", {}, {}};
    if (const auto& parameters = tool.Function.Parameters) {
      if (const auto* properties = parameters->if_contains("properties");
          properties != nullptr && properties->is_object()) {
        schema.Properties = CleanSchema(*properties).get_object();
      }
      if (const auto* required = parameters->if_contains("required");
          required != nullptr && required->is_array()) {
        for (const auto& name : required->get_array()) {
          if (name.is_string()) schema.Required.emplace_back(name.get_string());
        }
      }
    }
    converted.push_back(CortexTool{CortexToolSpec{"generic", tool.Function.GetName(),
                                                  tool.Function.Description, std::move(schema)}});
  }
  return converted;
}

json::Value CleanSchema(const json::Value& value) {
  if (value.is_array()) {
    json::Array cleaned;
    cleaned.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) cleaned.push_back(CleanSchema(element));
    return cleaned;
  }
  if (value.is_object()) {
    json::Object cleaned;
    for (const auto& member : value.get_object()) {
      if (member.key() == "additionalProperties" || member.key() == "strict") continue;
      cleaned.emplace(member.key(), CleanSchema(member.value()));
    }
    return cleaned;
  }
  return value;
}

CortexToolChoice ConvertOpenAIToolChoiceToCortex(const std::optional<json::Value>& choice) {
  if (!choice) return {"auto", {}};
  if (choice->is_string()) {
    const auto& text = choice->get_string();
    if (text == "none" || text == "required") return {std::string(text), {}};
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

std::string NormalizeToolArg(const json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return json::Write(value);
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
