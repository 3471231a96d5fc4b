// The rules of the upstream request, on the pure builder: what the integration tests could only
// reach through the whole service.
#include "convert/cortex_request.h"

#include <gtest/gtest.h>

#include "convert/request_options.h"

namespace gw {
namespace {

// A client request as the chat route reads it from its body.
ClientRequest Chat(std::string_view body) {
  auto request = ReadChatCompletionRequest(body);
  EXPECT_TRUE(request) << body;
  return ClientRequest{
      .model = request->Model,
      .messages = std::move(request->Messages),
      .tools = std::move(request->Tools),
      .tool_choice = std::move(request->ToolChoice),
      .max_tokens =
          request->MaxCompletionTokens != 0 ? request->MaxCompletionTokens : request->MaxTokens,
      .temperature = request->Temperature,
      .top_p = request->TopP,
      .response_schema = StructuredOutputSchema(request->ResponseFormat, FormatForm::kChat),
      .reasoning_effort = std::move(request->ReasoningEffort),
      .parallel_tool_calls = request->ParallelToolCalls,
      .stream = request->Stream};
}

struct Built {
  BuiltRequest built;
  Diagnostics diagnostics;
};
Built Build(ClientRequest client, std::string model, bool prompt_cache = true,
            UpstreamTerms terms = {}) {
  FetchedImages images;
  Diagnostics diagnostics;
  auto built = BuildCortexRequest(std::move(client), std::move(model), images, prompt_cache,
                                  diagnostics, terms);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return {built ? std::move(*built) : BuiltRequest{}, std::move(diagnostics)};
}

constexpr std::string_view kHello = R"("messages":[{"role":"user","content":"hi"}])";
const std::string kWeatherTool =
    R"("tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object",)"
    R"("properties":{"city":{"type":"string"}}}}}])";

TEST(BuildCortexRequest, OutputLimitTemperatureAndTopPWithinWhatTheUpstreamTakes) {
  struct Case {
    std::string body;
    std::int64_t max_tokens;
    double temperature;
    std::optional<double> top_p;
  } cases[] = {
      {R"({"model":"m",)" + std::string(kHello) + "}", 16384, 0, {}},
      {R"({"model":"m","max_tokens":100,"temperature":1.5,"top_p":0.5,)" + std::string(kHello) +
           "}",
       100, 1, 0.5},
      {R"({"model":"m","max_completion_tokens":16384,"max_tokens":5,"temperature":-1,)" +
           std::string(kHello) + "}",
       16384,
       0,
       {}},
      {R"({"model":"m","max_tokens":32000,"top_p":3,)" + std::string(kHello) + "}", 16384, 0, 1},
  };
  for (const auto& [body, max_tokens, temperature, top_p] : cases) {
    const auto request = Build(Chat(body), "llama3.1-70b").built.request;
    EXPECT_EQ(request.MaxTokens, max_tokens) << body;
    EXPECT_EQ(request.Temperature, temperature) << body;
    EXPECT_EQ(request.TopP, top_p) << body;
  }
}

TEST(BuildCortexRequest, ClaudeThinksAtTemperatureOneUnlessATooIsForced) {
  const std::string thinking = R"({"model":"c","reasoning_effort":"high","temperature":0.2,)"
                               R"("top_p":0.9,)" +
                               kWeatherTool + "," + std::string(kHello) + "}";
  const auto free = Build(Chat(thinking), "claude-sonnet-4-5").built;
  EXPECT_EQ(free.request.ThinkingBudget, 8192);
  EXPECT_EQ(free.request.Temperature, 1);
  EXPECT_FALSE(free.request.TopP);
  EXPECT_TRUE(free.notes.empty());

  std::string forced = thinking;
  forced.insert(1, R"("tool_choice":"required",)");
  const auto refused = Build(Chat(forced), "claude-sonnet-4-5").built;
  EXPECT_FALSE(refused.request.ThinkingBudget);
  EXPECT_EQ(refused.request.Temperature, 0.2);
  EXPECT_EQ(refused.request.TopP, 0.9);
  ASSERT_EQ(refused.notes.size(), 1u);
  EXPECT_EQ(refused.notes[0], "Thinking left out: Claude does not think when a tool is forced");

  // OpenAI models take the effort itself; an effort that is not a request to think (the Messages
  // API's output_config.effort alone) never becomes Claude's thinking.
  EXPECT_EQ(Build(Chat(thinking), "openai-gpt-5").built.request.ReasoningEffort, "high");
  ClientRequest effort_alone = Chat(thinking);
  effort_alone.effort_thinks = false;
  EXPECT_FALSE(Build(std::move(effort_alone), "claude-sonnet-4-5").built.request.ThinkingBudget);
}

TEST(BuildCortexRequest, TheLightestEffortsWhereTheUpstreamTakesThem) {
  const UpstreamTerms lightest{.max_output = 131072, .lightest_efforts = true};
  struct Case {
    std::string effort;
    std::string model;
    UpstreamTerms terms;
    std::string expected;
  } cases[] = {
      {"minimal", "openai-gpt-5", {}, "low"},           {"none", "openai-gpt-5", {}, ""},
      {"minimal", "openai-gpt-5", lightest, "minimal"}, {"none", "openai-gpt-5", lightest, "none"},
      {"high", "openai-gpt-5", lightest, "high"},       {"none", "claude-sonnet-4-5", lightest, ""},
  };
  for (const auto& test : cases) {
    const std::string body =
        R"({"model":"m","reasoning_effort":")" + test.effort + R"(",)" + std::string(kHello) + "}";
    EXPECT_EQ(Build(Chat(body), test.model, true, test.terms).built.request.ReasoningEffort,
              test.expected)
        << test.effort << " " << test.model;
  }
}

TEST(BuildCortexRequest, StructuredOutputCleanedAndAFreeFormObjectNotAskedOfOpenAIModels) {
  const std::string body =
      R"({"model":"m","response_format":{"type":"json_schema","json_schema":{"name":"x",)"
      R"("schema":{"type":"object","properties":{"n":{"type":"integer","minimum":1}}}}},)" +
      std::string(kHello) + "}";
  const auto claude = Build(Chat(body), "claude-sonnet-4-5").built.request;
  ASSERT_TRUE(claude.ResponseSchema);
  EXPECT_EQ(json::Write(*claude.ResponseSchema),
            R"({"properties":{"n":{"type":"integer"}},"type":"object"})");
  // OpenAI models take closed objects that require every property: an optional one is nullable.
  const auto openai = Build(Chat(body), "openai-gpt-5").built.request;
  ASSERT_TRUE(openai.ResponseSchema);
  EXPECT_EQ(json::Write(*openai.ResponseSchema),
            R"({"additionalProperties":false,"properties":{"n":{"type":["integer","null"]}},)"
            R"("required":["n"],"type":"object"})");

  const std::string free_form =
      R"({"model":"m","response_format":{"type":"json_object"},)" + std::string(kHello) + "}";
  const auto left_out = Build(Chat(free_form), "openai-gpt-5").built;
  EXPECT_FALSE(left_out.request.ResponseSchema);
  ASSERT_EQ(left_out.notes.size(), 1u);
  EXPECT_EQ(left_out.notes[0],
            "A free-form JSON object cannot be required of openai-gpt-5: sent without "
            "response_format");
  EXPECT_TRUE(Build(Chat(free_form), "claude-sonnet-4-5").built.request.ResponseSchema);
}

TEST(BuildCortexRequest, CacheMarksTheServiceOrTheClientsNeverBoth) {
  const std::string body = R"({"model":"c",)" + kWeatherTool + "," + std::string(kHello) + "}";
  EXPECT_TRUE(Build(Chat(body), "claude-sonnet-4-5").built.request.Tools.back().CacheControl);
  EXPECT_FALSE(
      Build(Chat(body), "claude-sonnet-4-5", false).built.request.Tools.back().CacheControl);

  // The client's own marks: kept where it put them, past the upstream's four the earliest dropped.
  ClientRequest client = Chat(body);
  client.client_cache_marks = true;
  client.conversation = std::vector<CortexMessage>{};
  for (int i = 0; i < 5; ++i) {
    CortexMessage turn{i % 2 == 0 ? "user" : "assistant", "", {}};
    turn.ContentList.push_back({"text", "t" + std::to_string(i), {}, {}, {}, {}, {}, true});
    client.conversation->push_back(std::move(turn));
  }
  const auto marked = Build(std::move(client), "claude-sonnet-4-5").built;
  EXPECT_FALSE(marked.request.Tools.back().CacheControl);  // the client marked no tool
  EXPECT_FALSE(marked.request.Messages[0].ContentList[0].CacheControl);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(marked.request.Messages[i].ContentList[0].CacheControl) << i;
  }
  ASSERT_EQ(marked.notes.size(), 1u);
  EXPECT_EQ(marked.notes[0],
            "Left out the first 1 of the client's cache breakpoints: the upstream takes 4");
}

TEST(BuildCortexRequest, ToolsAndTheirChoice) {
  const std::string none =
      R"({"model":"m","tool_choice":"none",)" + kWeatherTool + "," + std::string(kHello) + "}";
  const auto built = Build(Chat(none), "llama3.1-70b").built;
  EXPECT_EQ(built.max_tool_calls, 0u);
  EXPECT_EQ(built.request.Tools.size(), 1u);
  EXPECT_FALSE(built.request.ToolChoice);  // the upstream has no "none"
  // The upstream has no switch for one call at a time either: the reply is cut to the first.
  const std::string one = R"({"model":"m","parallel_tool_calls":false,)" + kWeatherTool + "," +
                          std::string(kHello) + "}";
  EXPECT_EQ(Build(Chat(one), "llama3.1-70b").built.max_tool_calls, 1u);
  const std::string any = R"({"model":"m",)" + kWeatherTool + "," + std::string(kHello) + "}";
  EXPECT_EQ(Build(Chat(any), "llama3.1-70b").built.max_tool_calls, kAnyToolCalls);

  FetchedImages images;
  Diagnostics diagnostics;
  // A tool with no name cannot be declared.
  const std::string bad =
      R"({"model":"m","tools":[{"type":"function","function":{}}],)" + std::string(kHello) + "}";
  EXPECT_FALSE(BuildCortexRequest(Chat(bad), "llama3.1-70b", images, true, diagnostics));
}

TEST(BuildCortexRequest, TheConversationEndsWithTheUserAndResultsFollowTheirCalls) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","tool_calls":[{"id":"A","type":"function","function":)"
      R"({"name":"weather","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"A","content":"sunny"},)"
      R"({"role":"tool","tool_call_id":"Z","content":"lost"},)"
      R"({"role":"assistant","content":"It is sunny."}]})";
  const auto [built, diagnostics] = Build(Chat(body), "llama3.1-70b");
  const auto& messages = built.request.Messages;
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1].ContentList[0].Type, "tool_use");
  EXPECT_EQ(messages[2].ContentList[0].ToolResults->ToolUseID, "A");
  EXPECT_EQ(messages[3].Role, "assistant");
  EXPECT_EQ(messages[4].Role, "user");
  EXPECT_EQ(messages[4].Content, "Continue.");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].detail, "Z");
}

}  // namespace
}  // namespace gw
