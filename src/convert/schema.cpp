#include "convert/schema.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace gw {
namespace {

// A node is visited before the walk goes into its members, so a visit may change them.

// Keywords whose value maps names to subschemas.
constexpr std::array<std::string_view, 5> kSchemaMaps = {"properties", "$defs", "definitions",
                                                         "patternProperties", "dependentSchemas"};
// Keywords whose value is a subschema (or, for "items", possibly a list of them).
constexpr std::array<std::string_view, 10> kSchemaValues = {
    "items",    "additionalProperties", "additionalItems",      "not", "if", "then", "else",
    "contains", "propertyNames",        "unevaluatedProperties"};
// Keywords whose value is a list of subschemas.
constexpr std::array<std::string_view, 4> kSchemaLists = {"anyOf", "oneOf", "allOf", "prefixItems"};

// Keywords the upstream's structured output refuses ("input schema validation error").
constexpr std::array<std::string_view, 22> kRefusedKeywords = {
    "multipleOf",        "minimum",         "maximum",           "exclusiveMinimum",
    "exclusiveMaximum",  "minLength",       "maxLength",         "format",
    "minItems",          "maxItems",        "uniqueItems",       "contains",
    "minContains",       "maxContains",     "patternProperties", "unevaluatedProperties",
    "unevaluatedItems",  "propertyNames",   "minProperties",     "maxProperties",
    "dependentRequired", "dependentSchemas"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

void VisitValue(json::Value& value, void (*visit)(json::Object&, void*), void* context) {
  if (value.is_object()) ForEachSubschema(value.get_object(), visit, context);
}

void EraseKeys(json::Object& schema, std::string_view first, std::string_view second = {}) {
  schema.erase(first);
  if (!second.empty()) schema.erase(second);
}

// A property the client left optional, made nullable for an object that must require it.
void MakeNullable(json::Value& property) {
  if (!property.is_object()) return;
  auto& schema = property.get_object();
  if (auto* type = schema.if_contains("type")) {
    if (type->is_string()) {
      if (type->get_string() != "null") *type = json::Array{*type, "null"};
      return;
    }
    if (type->is_array()) {
      auto& types = type->get_array();
      if (std::find(types.begin(), types.end(), json::Value("null")) == types.end()) {
        types.emplace_back("null");
      }
      return;
    }
  }
  json::Object wrapped;
  wrapped["anyOf"] = json::Array{std::move(property), json::Object{{"type", "null"}}};
  property = std::move(wrapped);
}

bool IsObjectSchema(const json::Object& schema) {
  if (schema.contains("properties")) return true;
  const auto* type = schema.if_contains("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->get_string() == "object";
  if (!type->is_array()) return false;
  const auto& types = type->get_array();
  return std::find(types.begin(), types.end(), json::Value("object")) != types.end();
}

void CloseObject(json::Object& schema) {
  if (!IsObjectSchema(schema)) return;
  schema["additionalProperties"] = false;
  auto* properties = schema.if_contains("properties");
  if (properties == nullptr || !properties->is_object()) {
    schema["properties"] = json::Object{};
    schema["required"] = json::Array{};
    return;
  }
  json::Array required;
  if (const auto* listed = schema.if_contains("required"); listed && listed->is_array()) {
    required = listed->get_array();
  }
  for (auto& member : properties->get_object()) {
    const json::Value name(member.key());
    if (std::find(required.begin(), required.end(), name) != required.end()) continue;
    MakeNullable(member.value());
    required.push_back(name);
  }
  schema["required"] = std::move(required);
}

// "#/definitions/X" → "#/$defs/X", where the definitions have moved.
void MoveDefinitionReference(json::Object& schema, void*) {
  auto* ref = schema.if_contains("$ref");
  if (ref == nullptr || !ref->is_string()) return;
  constexpr std::string_view kOld = "#/definitions/";
  const std::string_view text(ref->get_string().data(), ref->get_string().size());
  if (text.starts_with(kOld)) *ref = "#/$defs/" + std::string(text.substr(kOld.size()));
}

}  // namespace

void ForEachSubschema(json::Object& schema, void (*visit)(json::Object&, void*), void* context) {
  visit(schema, context);
  for (auto& member : schema) {
    const std::string_view key(member.key().data(), member.key().size());
    json::Value& value = member.value();
    if (OneOf(kSchemaMaps, key) && value.is_object()) {
      for (auto& named : value.get_object()) VisitValue(named.value(), visit, context);
    } else if (OneOf(kSchemaValues, key)) {
      if (value.is_array()) {
        for (auto& element : value.get_array()) VisitValue(element, visit, context);
      } else {
        VisitValue(value, visit, context);
      }
    } else if (OneOf(kSchemaLists, key) && value.is_array()) {
      for (auto& element : value.get_array()) VisitValue(element, visit, context);
    }
  }
}

json::Object CleanToolSchema(const json::Object& schema) {
  json::Object cleaned = schema;
  ForEachSubschema(
      cleaned, [](json::Object& node, void*) { EraseKeys(node, "additionalProperties", "strict"); },
      nullptr);
  return cleaned;
}

json::Value CleanResponseSchema(json::Value schema, bool strict_objects) {
  if (!schema.is_object()) return schema;
  auto& root = schema.get_object();
  // The upstream resolves "$ref"s only into the top-level "$defs".
  if (auto* definitions = root.if_contains("definitions");
      definitions != nullptr && !root.contains("$defs")) {
    json::Value moved = std::move(*definitions);
    root.erase("definitions");
    root["$defs"] = std::move(moved);
    ForEachSubschema(root, MoveDefinitionReference, nullptr);
  }
  ForEachSubschema(
      root,
      [](json::Object& node, void*) {
        for (const std::string_view keyword : kRefusedKeywords) node.erase(keyword);
      },
      nullptr);
  if (strict_objects) {
    ForEachSubschema(
        root, [](json::Object& node, void*) { CloseObject(node); }, nullptr);
  }
  return schema;
}

bool IsFreeFormObject(const json::Value& schema) {
  if (!schema.is_object()) return false;
  const auto& object = schema.get_object();
  const auto* properties = object.if_contains("properties");
  const bool listed =
      properties != nullptr && properties->is_object() && !properties->get_object().empty();
  return IsObjectSchema(object) && !listed && !object.contains("$ref") &&
         !object.contains("anyOf") && !object.contains("oneOf") && !object.contains("allOf");
}

}  // namespace gw
