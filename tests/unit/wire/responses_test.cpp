#include "wire/responses.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(ResponseRequest, InputMustBeAList) {
  EXPECT_FALSE(ReadResponseRequest(R"({"model":"gpt-5","input":"hello"})"));
  const auto request = ReadResponseRequest(R"({"model":"gpt-5","reasoning":{"effort":"high"},
    "input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
             {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
             {"type":"function_call_output","call_id":"c1","output":"done"},
             {"type":"mcp_tool_call_output","result":{"x":1}}],
    "tools":[{"type":"function","name":"f"}],"max_tokens":10,"Stream":true})");
  ASSERT_TRUE(request) << request.error();
  ASSERT_EQ(request->Input.size(), 4u);
  EXPECT_EQ(request->Input[1].CallID, "c1");
  EXPECT_EQ(request->Input[1].Arguments, "{}");
  EXPECT_EQ(json::Write(*request->Input[2].Output), "\"done\"");
  EXPECT_EQ(json::Write(*request->Input[3].Result), R"({"x":1})");
  EXPECT_EQ(request->Tools.at(0).Function.Name, "f");
  EXPECT_TRUE(request->Stream);
  EXPECT_FALSE(ReadResponseRequest(R"({"input":[{"type":1}]})"));
}

Response BaseResponse() {
  Response response;
  response.ID = "resp_1";
  response.Object = "response";
  response.CreatedAt = 1700000000;
  response.Model = "gpt-5";
  response.Status = "in_progress";
  response.ServiceTier = "auto";
  response.Temperature = 1;
  response.ToolChoice = "auto";
  response.TopP = 1;
  response.Truncation = "disabled";
  return response;
}

TEST(Response, MinimalObjectWritesNullsAndOmitsOptionalRecords) {
  EXPECT_EQ(
      ToJson(BaseResponse()),
      R"({"id":"resp_1","object":"response","created_at":1700000000,"model":"gpt-5",)"
      R"("status":"in_progress","background":false,"error":null,"incomplete_details":null,)"
      R"("max_output_tokens":null,"max_tool_calls":null,"metadata":null,"output":null,)"
      R"("parallel_tool_calls":false,"previous_response_id":null,"prompt_cache_key":null,)"
      R"("service_tier":"auto","store":false,"temperature":1,"tool_choice":"auto","tools":null,)"
      R"("top_logprobs":0,"top_p":1,"truncation":"disabled","user":null})");
}

TEST(Response, FullObjectKeepsFieldOrder) {
  Response response = BaseResponse();
  response.Metadata.emplace();
  response.Output.emplace();
  response.Output->push_back({"rs_1", "reasoning", "", "", std::nullopt, {}});
  response.Output->push_back(
      {"msg_1",
       "message",
       "assistant",
       "completed",
       std::vector<ResponseContentPart>{{"output_text", std::nullopt, {}, {}}},
       {}});
  response.ExtraOutput.push_back(
      boost::json::object{{"type", "function_call"}, {"call_id", "call_1"}});
  response.Reasoning = ResponseReasoning{"medium", "auto"};
  response.Text = ResponseTextInfo{{"text"}, ""};
  response.Tools.emplace();
  response.Usage = ResponseUsageInfo{};
  response.Usage->InputTokens = 3;
  response.Usage->TotalTokens = 3;
  EXPECT_EQ(
      ToJson(response),
      R"({"id":"resp_1","object":"response","created_at":1700000000,"model":"gpt-5",)"
      R"("status":"in_progress","background":false,"error":null,"incomplete_details":null,)"
      R"("max_output_tokens":null,"max_tool_calls":null,"metadata":{},"output":[)"
      R"({"id":"rs_1","type":"reasoning"},)"
      R"({"id":"msg_1","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text"}]},)"
      R"({"call_id":"call_1","type":"function_call"}],)"
      R"("parallel_tool_calls":false,"previous_response_id":null,"prompt_cache_key":null,)"
      R"("reasoning":{"effort":"medium","summary":"auto"},)"
      R"("service_tier":"auto","store":false,"temperature":1,"text":{"format":{"type":"text"}},)"
      R"("tool_choice":"auto","tools":[],"top_logprobs":0,"top_p":1,"truncation":"disabled",)"
      R"("usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,)"
      R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":3},"user":null})");
}

TEST(ResponseContentPart, OmitsEmptyMembers) {
  EXPECT_EQ(ToJson(ResponseContentPart{"output_text", std::nullopt, {}, {}}),
            R"({"type":"output_text"})");
  EXPECT_EQ(ToJson(ResponseContentPart{"output_text", "", {}, {}}),
            R"({"type":"output_text","text":""})");
  EXPECT_EQ(
      ToJson(ResponseOutput{
          "msg_1", "message", "assistant", "in_progress", std::vector<ResponseContentPart>{}, {}}),
      R"({"id":"msg_1","type":"message","role":"assistant","status":"in_progress","content":[]})");
  EXPECT_EQ(ToJson(ResponseContentPart{"output_text", "a&b", {"x"}, {"y"}}),
            R"({"type":"output_text","text":"a\u0026b","logprobs":["x"],"annotations":["y"]})");
}

}  // namespace
}  // namespace gw
