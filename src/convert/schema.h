// JSON schemas in the form the upstream takes: tool input schemas and structured-output schemas.
// Both are rewritten at keyword positions only, so a property that happens to be named like a
// keyword ("strict", "format", "additionalProperties") is kept. Pure.
#pragma once

#include "core/json.h"

namespace gw {

// Calls `visit` on `schema` and on every subschema within it: the values of "properties",
// "$defs", "definitions" and the like, "items", "anyOf" members and so on. Values of other
// keywords ("enum", "const", "default", "examples") are data and never visited.
void ForEachSubschema(json::Object& schema, void (*visit)(json::Object&, void*), void* context);

// A tool's schema without the members the upstream's tool spec does not take
// ("additionalProperties" and "strict" keywords); definitions are kept so that "$ref"s still
// resolve.
json::Object CleanToolSchema(const json::Object& schema);

// A structured-output schema as the upstream takes it: the keywords it refuses are removed (the
// rest of the schema intact), "definitions" become "$defs" with their "$ref"s, and for OpenAI
// models (`strict_objects`) every object is closed ("additionalProperties": false) and requires
// every property, the ones the client left optional made nullable instead.
json::Value CleanResponseSchema(json::Value schema, bool strict_objects);

// True for a schema that only says "an object" (json_object's schema): OpenAI models cannot take
// it, since their objects must list their properties.
bool IsFreeFormObject(const json::Value& schema);

}  // namespace gw
