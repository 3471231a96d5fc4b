/*
 * Checks both directions of the wire format: JSON request bodies read into typed fields, and
 * Response values written back as JSON. ReadResponseRequest gives a result that tests true on
 * success and otherwise carries an error. Besides the typed fields it fills Echo with JSON values
 * from the request, and ToJson repeats those when response.Echo points at them, or writes defaults
 * when it is unset. Output is compared as exact text, so member order, nulls and escaping are all
 * part of what these tests hold fixed.
 */
#include "wire/responses.h"

#include <gtest/gtest.h>

#include "core/json_read.h"

namespace gw {
namespace {

// One array mixes four item kinds, each filling different fields of the same item type. The key
// "Stream" is capitalised in the body and must still set Stream.
TEST(ResponseRequest, ReadsItemsAndStringInput) {
  const auto request = ReadResponseRequest(R"({"model":"gpt-5","reasoning":{"effort":"high"},
    "input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
             {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
             {"type":"function_call_output","call_id":"c1","output":"done"},
             {"type":"mcp_tool_call_output","result":{"x":1}}],
    "tools":[{"type":"function","name":"f"}],"max_tokens":10,"Stream":true})");
  ASSERT_TRUE(request) << request.error();
  // ASSERT rather than EXPECT, because the indexing below would run out of range on a shorter
  // list.
  ASSERT_EQ(request->Input.size(), 4u);
  EXPECT_EQ(request->Input[1].CallID, "c1");
  EXPECT_EQ(request->Input[1].Arguments, "{}");
  // Output and Result hold JSON values, so a string is written back with its quotes, whereas
  // Arguments is plain text that happens to contain JSON.
  EXPECT_EQ(json::Write(*request->Input[2].Output), "\"done\"");
  EXPECT_EQ(json::Write(*request->Input[3].Result), R"({"x":1})");
  EXPECT_EQ(request->Tools.at(0).Function.Name, "f");
  EXPECT_TRUE(request->Stream);
  // A wrongly typed member fails the whole read: first a numeric item type, then an input that is
  // neither a string nor an array.
  EXPECT_FALSE(ReadResponseRequest(R"({"input":[{"type":1}]})"));
  EXPECT_FALSE(ReadResponseRequest(R"({"input":7})"));

  // A string is one user message.
  const auto text =
      ReadResponseRequest(R"({"model":"gpt-5","input":"hello","instructions":"Be brief."})");
  ASSERT_TRUE(text) << text.error();
  ASSERT_EQ(text->Input.size(), 1u);
  EXPECT_EQ(text->Input[0].Type, "message");
  EXPECT_EQ(text->Input[0].Role, "user");
  // Content stays a JSON string here and is not expanded into a list of parts.
  EXPECT_EQ(json::Write(*text->Input[0].Content), "\"hello\"");
  EXPECT_EQ(text->Instructions, "Be brief.");
}

TEST(ResponseRequest, KeepsWhatTheResponseRepeats) {
  const auto request = ReadResponseRequest(R"({"input":[],"temperature":0.30000000000000004,
    "top_p":null,"max_output_tokens":100,"metadata":{"b":"1","a":"2"},"parallel_tool_calls":false,
    "text":{"format":{"type":"json_schema","name":"x","schema":{"type":"object"}}},
    "tool_choice":{"type":"function","name":"f"},"tools":[{"type":"function","name":"f","strict":true}],
    "reasoning":{"effort":"low"},"instructions":"Sys"})");
  ASSERT_TRUE(request) << request.error();
  const ResponseEcho& echo = request->Echo;
  // This is the double just above 0.3, so a writer that rounded to fewer digits would print 0.3
  // and fail.
  EXPECT_EQ(json::Write(*echo.temperature), "0.30000000000000004");
  EXPECT_FALSE(echo.top_p);  // null is absent
  EXPECT_EQ(json::Write(*echo.max_output_tokens), "100");
  EXPECT_EQ(json::Write(*echo.metadata), R"({"a":"2","b":"1"})");  // written with sorted keys
  EXPECT_EQ(json::Write(*echo.tools), R"([{"name":"f","strict":true,"type":"function"}])");
  EXPECT_EQ(json::Write(*echo.tool_choice), R"({"name":"f","type":"function"})");
  EXPECT_EQ(json::Write(*echo.instructions), R"("Sys")");
  EXPECT_EQ(request->Tools.at(0).Function.Name, "f");  // read as well as kept
}

// Leaves Echo, Output and Usage unset, so each test adds just what it needs.
Response MinimalResponse() {
  Response response;
  response.ID = "resp_1";
  response.Object = "response";
  response.CreatedAt = 1700000000;
  response.Model = "gpt-5";
  response.Status = "in_progress";
  response.ServiceTier = "auto";
  response.Truncation = "disabled";
  return response;
}

TEST(Response, DefaultsWhereTheRequestIsSilent) {
  // With Output unset the member is written as null, while an unset Usage leaves no "usage" member
  // at all.
  EXPECT_EQ(
      ToJson(MinimalResponse()),
      R"({"id":"resp_1","object":"response","created_at":1700000000,"model":"gpt-5",)"
      R"("status":"in_progress","background":false,"error":null,"incomplete_details":null,)"
      R"("instructions":null,"max_output_tokens":null,"max_tool_calls":null,"metadata":{},"output":null,)"
      R"("parallel_tool_calls":true,"previous_response_id":null,"prompt_cache_key":null,)"
      R"("reasoning":{"effort":null,"summary":null},"service_tier":"auto","store":false,)"
      R"("temperature":1,"text":{"format":{"type":"text"},"verbosity":"medium"},)"
      R"("tool_choice":"auto","tools":[],"top_logprobs":0,"top_p":1,"truncation":"disabled","user":null})");
}

TEST(Response, RepeatsTheRequestAndWritesEveryItemKind) {
  const auto request = ReadResponseRequest(
      R"({"input":[],"temperature":0.5,"tools":[{"type":"function","name":"f"}],"instructions":"S"})");
  ASSERT_TRUE(request);
  Response response = MinimalResponse();
  // Echo points into request, so request must stay alive until ToJson has run.
  response.Echo = &request->Echo;
  // Creates an empty list first; until then there is no vector to push into.
  response.Output.emplace();
  ResponseOutput reasoning;
  reasoning.ID = "rs_1";
  reasoning.Type = "reasoning";
  // An empty but present Summary is written as "summary":[]; the message and the call leave it
  // unset and get no such member.
  reasoning.Summary.emplace();
  response.Output->push_back(reasoning);
  ResponseOutput message;
  message.ID = "msg_1";
  message.Type = "message";
  message.Role = "assistant";
  message.Status = "completed";
  // The initialisers are type, text, logprobs and annotations, in that order.
  message.Content = std::vector<ResponseContentPart>{{"output_text", "hi", {}, {}}};
  response.Output->push_back(message);
  ResponseOutput call;
  call.ID = "fc_1";
  call.Type = "function_call";
  call.Status = "completed";
  call.Arguments = "{}";
  call.CallID = "call_1";
  call.Name = "f";
  response.Output->push_back(call);
  response.Usage = ResponseUsageInfo{};
  response.Usage->InputTokens = 3;
  response.Usage->TotalTokens = 3;
  const std::string text = ToJson(response);
  // Echo is set but holds no max_output_tokens, so that member still falls back to null.
  EXPECT_NE(text.find(R"("instructions":"S","max_output_tokens":null,)"), std::string::npos);
  EXPECT_NE(
      text.find(R"("output":[{"id":"rs_1","type":"reasoning","summary":[]},)"
                R"({"id":"msg_1","type":"message","role":"assistant","status":"completed",)"
                R"("content":[{"type":"output_text","text":"hi","annotations":[]}]},)"
                R"({"id":"fc_1","type":"function_call","status":"completed","arguments":"{}",)"
                R"("call_id":"call_1","name":"f"}],)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("temperature":0.5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("tools":[{"name":"f","type":"function"}],)"), std::string::npos);
  // Counts left at zero are still written, nested details included, and usage comes just before
  // the closing user member.
  EXPECT_NE(text.find(R"("usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":0},)"
                      R"("output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},)"
                      R"("total_tokens":3},"user":null})"),
            std::string::npos);
}

TEST(ResponseContentPart, OmitsEmptyMembers) {
  EXPECT_EQ(ToJson(ResponseContentPart{"summary_text", std::nullopt, {}, {}}),
            R"({"type":"summary_text"})");
  // Empty text differs from absent text: it is written, along with an empty annotations list,
  // while empty logprobs are dropped.
  EXPECT_EQ(ToJson(ResponseContentPart{"output_text", "", {}, {}}),
            R"({"type":"output_text","text":"","annotations":[]})");
  EXPECT_EQ(ToJson(ResponseContentPart{"output_text", "a&b", {"x"}, {"y"}}),
            R"({"type":"output_text","text":"a\u0026b","logprobs":["x"],"annotations":["y"]})");
}

}  // namespace
}  // namespace gw
