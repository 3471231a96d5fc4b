// The chat completions endpoint's request, written from a built upstream request: what each item
// of the conversation becomes, and what has no place there.
#include "backends/chat_completions/request_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_read.h"

namespace gw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

CortexContent Text(std::string text, bool cache_mark = false) {
  CortexContent item;
  item.Type = "text";
  item.Text = std::move(text);
  item.CacheControl = cache_mark;
  return item;
}

CortexContent Use(std::string id, std::string input) {
  CortexContent item;
  item.Type = "tool_use";
  item.ToolUse = CortexToolUse{std::move(id), "get", json::Parse(input)->get_object()};
  return item;
}

CortexContent Result(std::string id, std::string text, bool cache_mark = false) {
  CortexContent item;
  item.Type = "tool_results";
  item.ToolResults = CortexToolResults{std::move(id), "get", {{"text", std::move(text)}}};
  item.CacheControl = cache_mark;
  return item;
}

CortexRequest Conversation() {
  CortexRequest request;
  request.Model = "claude-sonnet-4-5";
  CortexContent image;
  image.Type = "image";
  image.Details = ImageDetails{"base64", ShareText("QUJD"), "image/png", ""};
  CortexContent thinking;
  thinking.Type = "anthropic";
  thinking.Thinking = json::Parse(R"({"thinking":"hm","signature":"s"})")->get_object();
  request.Messages = {
      {"system", "", {Text("Be brief.", true)}},
      {"user", "", {Text("look"), image}},
      {"assistant", "", {thinking, Text("Checking"), Use("c1", R"({"id":1})"), Use("c2", "{}")}},
      {"user", "", {Result("c1", "done", true), Text("go on")}},
      {"assistant", "", {thinking}},
      {"user", "Continue.", {}},
  };
  CortexTool tool{CortexToolSpec{"generic", "get", "", {"object", {}, {"id"}, {}}}, true};
  tool.ToolSpec.InputSchema.Properties["id"] = json::Object{{"type", "integer"}};
  request.Tools = {tool};
  request.ToolChoice = CortexToolChoice{"required", {}};
  request.MaxTokens = 50000;
  request.Temperature = 1;
  request.ThinkingBudget = 2048;
  return request;
}

TEST(ChatCompletionsBody, ConversationToolsAndOptions) {
  const ChatCompletionsBody body = WriteChatCompletionsBody(Conversation(), kAnyToolCalls);
  EXPECT_EQ(
      body.json,
      R"({"model":"claude-sonnet-4-5","messages":[)"
      R"({"role":"system","content":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},)"
      // Only the call the conversation answers; the thinking has no place in this shape.
      R"({"role":"assistant","content":[{"type":"text","text":"Checking"}],"tool_calls":[{"id":"c1","type":"function","function":{"name":"get","arguments":"{\"id\":1}"}}]},)"
      // Results come first, as tool messages, right behind their calls.
      R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"done","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"go on"}]},)"
      R"({"role":"user","content":"Continue."}],)"
      R"("tools":[{"type":"function","function":{"name":"get","parameters":{"type":"object","properties":{"id":{"type":"integer"}},"required":["id"]}}}],)"
      R"("tool_choice":"required","max_completion_tokens":50000,"temperature":1,"reasoning":{"max_tokens":2048},)"
      R"("stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_THAT(body.notes,
              ElementsAre(HasSubstr("Reasoning carried in the conversation left out"),
                          HasSubstr("Prompt-cache marks on tools and tool calls left out"),
                          HasSubstr("Left out 1 tool call(s) without a result"),
                          HasSubstr("Left out 1 turn(s)")));
}

TEST(ChatCompletionsBody, ChoicesFormatsAndEfforts) {
  struct Case {
    std::string model;
    std::optional<CortexToolChoice> choice;
    std::size_t max_tool_calls;
    std::string effort;
    bool schema;
    std::string expected;
  } cases[] = {
      {"claude-sonnet-4-5", CortexToolChoice{"tool", {"get", "other"}}, kAnyToolCalls, "", false,
       R"("tool_choice":{"type":"function","function":{"name":"get"}})"},
      {"claude-sonnet-4-5", CortexToolChoice{"auto", {}}, kAnyToolCalls, "", false,
       R"("tool_choice":"auto")"},
      // The client allowed no call: the endpoint takes "none", unlike inference:complete.
      {"claude-sonnet-4-5", std::nullopt, 0, "", false, R"("tool_choice":"none")"},
      {"openai-gpt-5", std::nullopt, kAnyToolCalls, "low", true,
       R"("response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"},"strict":true}},"reasoning_effort":"low")"},
      {"llama3.1-70b", std::nullopt, kAnyToolCalls, "", true,
       R"("response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"}}},"stream")"},
  };
  for (const auto& test : cases) {
    CortexRequest request;
    request.Model = test.model;
    request.Messages = {{"user", "hi", {}}};
    request.Tools = {CortexTool{CortexToolSpec{"generic", "get", "Gets.", {"object", {}, {}, {}}}}};
    request.ToolChoice = test.choice;
    request.ReasoningEffort = test.effort;
    if (test.schema) request.ResponseSchema = *json::Parse(R"({"type":"object"})");
    const std::string body = WriteChatCompletionsBody(request, test.max_tool_calls).json;
    EXPECT_THAT(body, HasSubstr(test.expected)) << test.model;
    EXPECT_THAT(body, HasSubstr(R"("function":{"name":"get","description":"Gets.")"));
  }
}

}  // namespace
}  // namespace gw
