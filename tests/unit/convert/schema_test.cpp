#include "convert/schema.h"

#include <gtest/gtest.h>

#include "core/json_read.h"

namespace gw {
namespace {

json::Value J(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

std::string Cleaned(std::string_view schema, bool openai) {
  std::string out;
  json::Writer(out).GenericInOrder(CleanResponseSchema(J(schema), openai));
  return out;
}

TEST(CleanResponseSchema, KeywordsTheUpstreamRefusesGoTheRestStays) {
  // Constraints go wherever they are schema keywords; a property named "format" stays, and so does
  // data (an enum value, a default) that looks like a keyword.
  EXPECT_EQ(
      Cleaned(
          R"({"type":"object","properties":{"format":{"type":"string","format":"date","maxLength":9},)"
          R"("n":{"type":"integer","minimum":1,"maximum":5,"multipleOf":1,"default":{"minimum":2}},)"
          R"("tags":{"type":"array","items":{"type":"string","pattern":"^a"},"minItems":1,"uniqueItems":true}},)"
          R"("patternProperties":{"^x":{}},"required":["format"]})",
          false),
      R"({"type":"object","properties":{"format":{"type":"string"},"n":{"type":"integer","default":{"minimum":2}},)"
      R"("tags":{"type":"array","items":{"type":"string","pattern":"^a"}}},"required":["format"]})");
  // "definitions" move to the "$defs" the upstream resolves, with their references.
  EXPECT_EQ(
      Cleaned(R"({"type":"object","properties":{"a":{"$ref":"#/definitions/A"}},)"
              R"("definitions":{"A":{"type":"string","minLength":1}}})",
              false),
      R"({"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"type":"string"}}})");
}

TEST(CleanResponseSchema, OpenAIModelsGetClosedObjectsThatRequireEveryProperty) {
  // What the client left optional becomes nullable, so the model may still leave it empty.
  EXPECT_EQ(
      Cleaned(
          R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":["integer","string"]},)"
          R"("c":{"$ref":"#/$defs/C"},"d":{"type":"string"}},"required":["d"],)"
          R"("$defs":{"C":{"type":"object","properties":{"x":{"type":"null"}},"additionalProperties":true}}})",
          true),
      R"({"type":"object","properties":{"a":{"type":["string","null"]},"b":{"type":["integer","string","null"]},)"
      R"("c":{"anyOf":[{"$ref":"#/$defs/C"},{"type":"null"}]},"d":{"type":"string"}},"required":["d","a","b","c"],)"
      R"("$defs":{"C":{"type":"object","properties":{"x":{"type":"null"}},"additionalProperties":false,"required":["x"]}},)"
      R"("additionalProperties":false})");
}

TEST(IsFreeFormObject, OnlyAnObjectWithoutItsProperties) {
  EXPECT_TRUE(IsFreeFormObject(J(R"({"type":"object"})")));
  EXPECT_TRUE(IsFreeFormObject(J(R"({"type":"object","properties":{}})")));
  EXPECT_FALSE(IsFreeFormObject(J(R"({"type":"object","properties":{"a":{}}})")));
  EXPECT_FALSE(IsFreeFormObject(J(R"({"$ref":"#/$defs/A","type":"object"})")));
  EXPECT_FALSE(IsFreeFormObject(J(R"({"type":"array"})")));
}

}  // namespace
}  // namespace gw
