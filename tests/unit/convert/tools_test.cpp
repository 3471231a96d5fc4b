#include "convert/tools.h"

#include <gtest/gtest.h>

#include "convert/request_options.h"
#include "core/json_read.h"

namespace gw {
namespace {

json::Value J(std::string_view text) {
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value{};
}

std::vector<OpenAITool> Tools(std::string_view list) {
  auto value = J(list);
  std::vector<OpenAITool> tools;
  for (auto& element : value.get_array()) {
    OpenAITool tool;
    EXPECT_TRUE(ReadOpenAITool(element, tool));
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::string ToolsJson(const std::vector<CortexTool>& tools) {
  std::string out;
  json::Writer writer(out);
  writer.BeginArray();
  for (const auto& tool : tools) Write(writer, tool);
  writer.EndArray();
  return out;
}

TEST(ProcessToolsRequest, Validation) {
  const char* kError =
      "invalid tools format: each tool must be an object with type 'function' and a function.name "
      "property";
  const char* invalid[] = {
      "[]",
      R"([{"type":"Function","function":{"name":"a"}}])",
      R"([{"type":"function","function":{"description":"no name"}}])",
      R"([{"function":{"name":"a"}}])",
      R"([{"type":"function","name":"ok"},{"type":"web_search"}])",
  };
  for (const char* list : invalid) {
    const auto result = ProcessToolsRequest(Tools(list), std::nullopt);
    ASSERT_FALSE(result) << list;
    EXPECT_EQ(result.error(), kError);
  }
  const auto accepted = ProcessToolsRequest(
      Tools(R"([{"type":"function","function":{"name":"","display_name":"lookup"}}])"),
      J(R"("required")"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->tools.at(0).ToolSpec.Name, "lookup");
  ASSERT_TRUE(accepted->choice);
  EXPECT_EQ(accepted->choice->Type, "required");
  EXPECT_TRUE(accepted->calls_allowed);
  // The upstream has no "none": no choice goes up, and the reply's calls are to be left out.
  const auto none =
      ProcessToolsRequest(Tools(R"([{"type":"function","name":"a"}])"), J(R"("none")"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->choice);
  EXPECT_FALSE(none->calls_allowed);
}

TEST(ConvertOpenAIToolsToCortex, SchemaCleaningAndDefaults) {
  const auto tools = Tools(R"([
    {"type":"function","function":{"name":"bare"}},
    {"type":"function","name":"weather","description":"Get weather","parameters":{
      "type":"object","additionalProperties":false,"required":["city",3,"unit"],
      "properties":{"strict":{"type":"boolean"},"city":{"type":"string","strict":true},
        "unit":{"anyOf":[{"type":"string","additionalProperties":false},{"type":"null"}]},
        "tags":{"type":"array","items":{"type":"object","additionalProperties":true,"properties":{}}}}}},
    {"type":"function","function":{"name":"odd","parameters":{"properties":[1],"required":"city"}}}
  ])");
  EXPECT_EQ(
      ToolsJson(ConvertOpenAIToolsToCortex(tools)),
      R"([{"tool_spec":{"type":"generic","name":"bare","description":"","input_schema":{"type":"object","properties":{},"required":[]}}},)"
      R"({"tool_spec":{"type":"generic","name":"weather","description":"Get weather","input_schema":{"type":"object","properties":{)"
      R"("city":{"type":"string"},"strict":{"type":"boolean"},"tags":{"items":{"properties":{},"type":"object"},"type":"array"},)"
      R"("unit":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["city","unit"]}}},)"
      R"({"tool_spec":{"type":"generic","name":"odd","description":"","input_schema":{"type":"object","properties":{},"required":[]}}}])");
}

TEST(ConvertOpenAIToolsToCortex, DefinitionsStayAndKeywordNamedPropertiesToo) {
  // Pydantic's nested models sit in "$defs", zod's in "definitions": the "$ref"s must resolve.
  // Only schema keywords are removed: properties named "additionalProperties" or "strict" stay,
  // and so does data that merely looks like a keyword.
  const auto tools = Tools(R"([{"type":"function","name":"plan","parameters":{
      "type":"object","required":["step"],"additionalProperties":false,
      "properties":{"step":{"$ref":"#/$defs/Step"},"additionalProperties":{"type":"string"},
        "strict":{"type":"boolean","default":{"strict":true}}},
      "$defs":{"Step":{"type":"object","additionalProperties":false,"properties":{"id":{"type":"integer","enum":[12345678901234567890]}}}},
      "definitions":{"Old":{"type":"string"}}}}])");
  EXPECT_EQ(
      ToolsJson(ConvertOpenAIToolsToCortex(tools)),
      R"([{"tool_spec":{"type":"generic","name":"plan","description":"","input_schema":{"type":"object","properties":{)"
      R"("additionalProperties":{"type":"string"},"step":{"$ref":"#/$defs/Step"},"strict":{"default":{"strict":true},"type":"boolean"}},)"
      R"("required":["step"],"$defs":{"Step":{"properties":{"id":{"enum":[12345678901234567890],"type":"integer"}},"type":"object"}},)"
      R"("definitions":{"Old":{"type":"string"}}}}}])");
}

TEST(ConvertOpenAIToolChoiceToCortex, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, R"({"type":"auto"})"},
      {"null", R"({"type":"auto"})"},
      {R"("auto")", R"({"type":"auto"})"},
      {R"("none")", R"({"type":"auto"})"},
      {R"("required")", R"({"type":"required"})"},
      {R"("NONE")", R"({"type":"auto"})"},
      {R"({"type":"function","function":{"name":"lookup"}})",
       R"({"type":"tool","name":["lookup"]})"},
      {R"({"type":"function","function":{"name":""}})", R"({"type":"tool","name":[""]})"},
      {R"({"type":"function","name":"lookup"})", R"({"type":"tool","name":["lookup"]})"},
      {R"({"type":"function","name":7})", R"({"type":"auto"})"},
      {R"({"type":"tool","function":{"name":"x"}})", R"({"type":"auto"})"},
      {"3", R"({"type":"auto"})"},
      {"[\"a\"]", R"({"type":"auto"})"},
  };
  for (const auto& [choice, expected] : cases) {
    std::optional<json::Value> value;
    if (choice != nullptr) {
      auto parsed = J(choice);
      if (!parsed.is_null()) value = std::move(parsed);
    }
    EXPECT_EQ(ToJson(ConvertOpenAIToolChoiceToCortex(value)), expected)
        << (choice ? choice : "absent");
  }
}

TEST(ToolArgumentHelpers, SafeJSONParseAndNormalizeToolArg) {
  EXPECT_EQ(json::Write(SafeJSONParse(std::nullopt)), "{}");
  EXPECT_EQ(json::Write(SafeJSONParse(J(R"("[1,2]")"))), "[1,2]");
  EXPECT_EQ(json::Write(SafeJSONParse(J(R"("{\"a\":")"))), R"("{\"a\":")");
  EXPECT_EQ(json::Write(SafeJSONParse(J("5"))), "5");
  EXPECT_EQ(NormalizeToolArg(J(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(NormalizeToolArg(J("null")), "");
  EXPECT_EQ(NormalizeToolArg(J(R"("{\"city\":")")), R"({"city":)");
}

TEST(ConvertContentArrayToString, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\n\nb"},
      {R"([{"type":"text","text":""},{"type":"text","text":"b"}])", "\n\nb"},
      {R"([{"type":"image_url","image_url":{"url":"http://x/y.png"}}])", ""},
      {R"([{"type":"text","text":5},"raw",{"type":"TEXT","text":"x"},{"type":"text","text":"ok"}])",
       "ok"},
      {R"({"type":"text","text":"obj"})", ""},
      {"42", ""},
  };
  for (const auto& [content, expected] : cases) {
    auto value = J(content);
    std::optional<json::Value> optional;
    if (!value.is_null()) optional = std::move(value);
    EXPECT_EQ(ConvertContentArrayToString(optional), expected) << content;
  }
}

TEST(StructuredOutputSchema, BothForms) {
  struct Case {
    const char* format;
    FormatForm form;
    const char* expected;  // nullptr: nothing sent
  };
  const Case cases[] = {
      {R"({"type":"json_schema","json_schema":{"name":"p","strict":true,"schema":{"type":"object","properties":{"z":{"type":"number"},"a":{"type":"string"}}}}})",
       FormatForm::kChat,
       R"({"type":"object","properties":{"z":{"type":"number"},"a":{"type":"string"}}})"},
      {R"({"type":"json_schema","name":"p","schema":{"required":["b"],"type":"object","x":1.5}})",
       FormatForm::kResponses, R"({"required":["b"],"type":"object","x":1.5})"},
      {R"({"type":"json_schema","name":"p","schema":{"type":"object"}})", FormatForm::kChat,
       R"({"type":"object"})"},  // chat form without "json_schema": any object
      {R"({"type":"json_object"})", FormatForm::kChat, R"({"type":"object"})"},
      {R"({"type":"json_object"})", FormatForm::kResponses, R"({"type":"object"})"},
      {R"({"type":"text"})", FormatForm::kChat, nullptr},
      {R"({"type":"grammar"})", FormatForm::kResponses, nullptr},
      {"null", FormatForm::kChat, nullptr},
      {R"("json_object")", FormatForm::kChat, nullptr},
  };
  for (const auto& [format, form, expected] : cases) {
    std::optional<json::Value> value;
    if (auto parsed = J(format); !parsed.is_null()) value = std::move(parsed);
    const auto schema = StructuredOutputSchema(value, form);
    if (expected == nullptr) {
      EXPECT_FALSE(schema) << format;
      continue;
    }
    ASSERT_TRUE(schema) << format;
    std::string written;
    json::Writer(written).GenericInOrder(*schema);
    EXPECT_EQ(written, expected) << "key order as the client wrote it";
  }
}

TEST(ReasoningFor, BudgetsAndEfforts) {
  struct Case {
    const char* model;
    const char* effort;
    std::int64_t max_tokens;
    std::optional<std::int64_t> budget;
    const char* openai_effort;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", "minimal", 16384, 1024, ""},
      {"claude-sonnet-4-5", "low", 16384, 2048, ""},
      {"claude-4-sonnet", "medium", 16384, 4096, ""},
      {"claude-opus-4-1", "high", 16384, 8192, ""},
      {"claude-sonnet-4-5", "high", 8192, 4096, ""},             // halved below the limit
      {"claude-sonnet-4-5", "medium", 3000, 2048, ""},           // halved below the limit
      {"claude-sonnet-4-5", "high", 2000, 1024, ""},             // 8192, 4096, 2048, 1024
      {"claude-sonnet-4-5", "minimal", 1024, std::nullopt, ""},  // no room for thinking
      {"claude-sonnet-4-5", "extreme", 16384, std::nullopt, ""},
      {"openai-gpt-5", "minimal", 16384, std::nullopt, "low"},
      {"openai-gpt-5", "low", 16384, std::nullopt, "low"},
      {"openai-gpt-5", "medium", 16384, std::nullopt, "medium"},
      {"openai-gpt-5", "high", 16384, std::nullopt, "high"},
      {"openai-gpt-5", "none", 16384, std::nullopt, "low"},  // the least inference:complete takes
      {"claude-sonnet-4-6", "max", 64000, 32768, ""},
      {"claude-opus-4-7", "high", 16384, std::nullopt, ""},  // adaptive thinking only
      {"llama3.1-70b", "high", 16384, std::nullopt, ""},
  };
  for (const auto& [model, effort, max_tokens, budget, openai_effort] : cases) {
    const auto reasoning = ReasoningFor(model, effort, max_tokens);
    EXPECT_EQ(reasoning.thinking_budget, budget) << model << " " << effort << " " << max_tokens;
    EXPECT_EQ(reasoning.effort, openai_effort) << model << " " << effort;
  }
}

}  // namespace
}  // namespace gw
