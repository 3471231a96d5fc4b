#include "wire/chat.h"

#include <gtest/gtest.h>

#include "core/json_read.h"

namespace gw {
namespace {

TEST(ChatCompletionRequest, ReadsKnownKeysInAnyCase) {
  const auto request = ReadChatCompletionRequest(R"({
    "Model":"gpt-5","MESSAGES":[{"role":"user","content":"hi","extra":1}],
    "stream":true,"max_tokens":100,"Temperature":1,"top_p":0.3,"user":"u",
    "tool_choice":"auto"})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->Model, "gpt-5");
  ASSERT_EQ(request->Messages.size(), 1u);
  EXPECT_EQ(request->Messages[0].Role, "user");
  EXPECT_EQ(json::Write(*request->Messages[0].Content), "\"hi\"");
  EXPECT_TRUE(request->Stream);
  EXPECT_EQ(request->MaxTokens, 100);
  EXPECT_EQ(request->Temperature, 1.0);
  EXPECT_EQ(json::Write(*request->ToolChoice), "\"auto\"");
}

TEST(ChatCompletionRequest, ExactKeyWinsOverCaseInsensitiveOne) {
  // Each key fills its field in document order; an exact match is preferred over a folded one.
  const auto request = ReadChatCompletionRequest(R"({"model":"a","MODEL":"b"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Model, "b");
}

TEST(ChatCompletionRequest, NullLeavesFieldsEmpty) {
  const auto empty = ReadChatCompletionRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Model, "");
  EXPECT_TRUE(empty->Messages.empty());
  EXPECT_FALSE(empty->Stream);

  const auto nulls = ReadChatCompletionRequest(
      R"({"model":null,"messages":null,"stream":null,"max_tokens":null,"tool_choice":null,
          "messages":[{"role":"user","content":null,"tool_calls":null}]})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->ToolChoice.has_value());
  EXPECT_EQ(nulls->MaxTokens, 0);
  ASSERT_EQ(nulls->Messages.size(), 1u);
  EXPECT_FALSE(nulls->Messages[0].Content.has_value());
}

TEST(ChatCompletionRequest, WrongKindsFailTheWholeRead) {
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      R"({"model":5})",
      R"({"stream":"true"})",
      R"({"max_tokens":1.5})",
      R"({"max_tokens":1.0})",
      R"({"max_tokens":1e2})",
      R"({"max_tokens":"100"})",
      R"({"max_tokens":9223372036854775808})",
      R"({"temperature":"0.7"})",
      R"({"temperature":1e400})",
      R"({"messages":{}})",
      R"({"messages":["hi"]})",
      R"({"messages":[{"role":1}]})",
      R"({"messages":[{"tool_calls":[{"function":{"arguments":{}}}]}]})",
      R"({"tools":["get_weather"]})",
      R"({"tools":[{"function":{"parameters":[]}}]})",
  };
  for (const char* body : bodies) EXPECT_FALSE(ReadChatCompletionRequest(body)) << body;
}

TEST(ChatCompletionRequest, IntegersAndNumbers) {
  const std::pair<const char*, std::int64_t> integers[] = {
      {"0", 0}, {"-5", -5}, {"16383", 16383}, {"9223372036854775807", 9223372036854775807}};
  for (const auto& [text, expected] : integers) {
    const auto request = ReadChatCompletionRequest(std::string(R"({"max_tokens":)") + text + "}");
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->MaxTokens, expected);
  }
  const std::pair<const char*, double> numbers[] = {
      {"1", 1.0}, {"0.7", 0.7}, {"1e-1", 0.1}, {"-0", 0}};
  for (const auto& [text, expected] : numbers) {
    const auto request = ReadChatCompletionRequest(std::string(R"({"temperature":)") + text + "}");
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->Temperature, expected);
  }
}

struct ToolCase {
  const char* json;
  const char* name;
  const char* description;
  const char* parameters;  // nullptr: absent
};

TEST(OpenAITool, FlatAndNestedForms) {
  const ToolCase cases[] = {
      {R"({"type":"function","name":"f","parameters":{}})", "f", "", "{}"},
      {R"({"type":"function","function":{"name":"a","description":"d","parameters":{"x":1}}})", "a",
       "d", R"({"x":1})"},
      {R"({"function":{"name":"a"},"name":"b"})", "a", "", nullptr},
      {R"({"function":{"description":"nested"},"description":"flat","name":"n"})", "n", "nested",
       nullptr},
      {R"({"function":{"parameters":null},"parameters":{"p":true}})", "", "", R"({"p":true})"},
      {R"({"function":{"parameters":{"q":1}},"parameters":{"p":true}})", "", "", R"({"q":1})"},
      {R"({"function":{"name":""},"name":"flat","description":"","parameters":null})", "flat", "",
       nullptr},
  };
  for (const auto& c : cases) {
    auto value = json::Parse(c.json);
    ASSERT_TRUE(value);
    OpenAITool tool;
    ASSERT_TRUE(ReadOpenAITool(*value, tool)) << c.json;
    EXPECT_EQ(tool.Function.Name, c.name) << c.json;
    EXPECT_EQ(tool.Function.Description, c.description) << c.json;
    EXPECT_EQ(
        tool.Function.Parameters ? json::Write(json::Value(*tool.Function.Parameters)) : "absent",
        c.parameters ? c.parameters : "absent")
        << c.json;
    EXPECT_TRUE(tool.Name.empty());
    EXPECT_TRUE(tool.Description.empty());
    EXPECT_FALSE(tool.Parameters.has_value());
  }
}

TEST(OpenAIToolDefinition, GetNameFallsBackToDisplayName) {
  OpenAIToolDefinition definition;
  definition.DisplayName = "shown";
  EXPECT_EQ(definition.GetName(), "shown");
  definition.Name = "real";
  EXPECT_EQ(definition.GetName(), "real");
}

TEST(CortexRequest, OmissionRules) {
  CortexRequest request;
  request.Model = "claude-4-sonnet";
  EXPECT_EQ(ToJson(request), R"({"model":"claude-4-sonnet","messages":null})");

  request.Messages.push_back({"user", "", {}});
  request.Messages.push_back({"assistant", "a<b", {}});
  request.MaxTokens = 16384;
  request.Temperature = 0.7;
  CortexTool tool;
  tool.ToolSpec = {"generic", "get_weather", "", {"object", {}, {}, {}}};
  request.Tools.push_back(tool);
  request.ToolChoice = CortexToolChoice{"tool", {"get_weather"}};
  EXPECT_EQ(
      ToJson(request),
      R"({"model":"claude-4-sonnet","messages":[{"role":"user"},{"role":"assistant","content":"a\u003cb"}],)"
      R"("tools":[{"tool_spec":{"type":"generic","name":"get_weather","description":"",)"
      R"("input_schema":{"type":"object","properties":{},"required":[]}}}],)"
      R"("tool_choice":{"type":"tool","name":["get_weather"]},"max_tokens":16384,"temperature":0.7})");

  request.Tools.clear();
  request.ToolChoice = CortexToolChoice{"auto", {}};
  request.Temperature = 0;
  request.MaxTokens = 0;
  EXPECT_EQ(
      ToJson(request),
      R"({"model":"claude-4-sonnet","messages":[{"role":"user"},{"role":"assistant","content":"a\u003cb"}],)"
      R"("tool_choice":{"type":"auto"}})");
}

TEST(CortexContent, EachKindWithItsPayload) {
  CortexMessage message;
  message.Role = "user";
  message.ContentList.push_back({"text", "hello", {}, {}, {}, {}, {}, false});
  message.ContentList.push_back({"image",
                                 "",
                                 ImageDetails{"base64", ShareText("iVBO"), "image/png", ""},
                                 {},
                                 {},
                                 {},
                                 {},
                                 false});
  auto input = json::Parse(R"({"b":1,"a":{"y":2,"x":1}})");
  message.ContentList.push_back({"tool_use",
                                 "",
                                 {},
                                 CortexToolUse{"toolu_1", "get", input->get_object()},
                                 {},
                                 {},
                                 {},
                                 false});
  message.ContentList.push_back(
      {"tool_use", "", {}, CortexToolUse{"toolu_2", "none", std::nullopt}, {}, {}, {}, false});
  message.ContentList.push_back({"tool_results",
                                 "",
                                 {},
                                 {},
                                 CortexToolResults{"toolu_1", "get", {{"text", "sunny"}}},
                                 {},
                                 {},
                                 false});
  message.ContentList.push_back({"text", "", {}, {}, {}, {}, {}, false});
  EXPECT_EQ(
      ToJson(message),
      R"({"role":"user","content_list":[{"type":"text","text":"hello"},)"
      R"({"type":"image","details":{"type":"base64","content":"iVBO","content_type":"image/png"}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"toolu_1","name":"get","input":{"a":{"x":1,"y":2},"b":1}}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"toolu_2","name":"none","input":null}},)"
      R"({"type":"tool_results","tool_results":{"tool_use_id":"toolu_1","name":"get",)"
      R"("content":[{"type":"text","text":"sunny"}]}},{"type":"text"}]})");
}

TEST(ChatCompletionResponse, ChoicesAndUsage) {
  ChatCompletionResponse response;
  response.ID = "chatcmpl-1";
  response.Object = "chat.completion";
  response.Created = 1700000000;
  response.Model = "gpt-5";
  EXPECT_EQ(
      ToJson(response),
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-5","choices":null})");

  ChatCompletionChoice choice;
  choice.Message.Role = "assistant";
  choice.Message.Content = json::Value("");
  response.Choices.push_back(choice);
  choice.Index = 1;
  choice.Message.Content.reset();
  choice.Message.ToolCalls.push_back({"call_1", "function", {"f", "{}"}});
  choice.FinishReason = "tool_calls";
  response.Choices.push_back(choice);
  response.Usage = UsageInfo{};
  EXPECT_EQ(
      ToJson(response),
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-5","choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":""},"finish_reason":null},)"
      R"({"index":1,"message":{"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(ErrorResponse, KeyOrder) {
  EXPECT_EQ(
      ToJson(ErrorResponse{{"Invalid API key", "forbidden_error", "INVALID_KEY"}}),
      R"({"error":{"message":"Invalid API key","type":"forbidden_error","code":"INVALID_KEY"}})");
}

}  // namespace
}  // namespace gw
