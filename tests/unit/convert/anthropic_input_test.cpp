#include "convert/anthropic_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "convert/messages.h"
#include "convert/request_options.h"
#include "core/json_read.h"
#include "support/wire_text.h"

namespace gw {
namespace {

using testing::ListJson;

using ::testing::HasSubstr;

AnthropicRequest Request(std::string_view json_text) {
  auto request = ReadAnthropicRequest(json_text);
  EXPECT_TRUE(request) << request.error();
  return request ? std::move(*request) : AnthropicRequest{};
}

std::string Convert(std::string_view json_text, Diagnostics* notes = nullptr,
                    FetchedImages images = {}) {
  const AnthropicRequest request = Request(json_text);
  Diagnostics diagnostics;
  auto converted = ConvertAnthropicConversation(request, images, diagnostics);
  if (notes != nullptr) *notes = diagnostics;
  return converted ? ListJson(*converted) : "error: " + converted.error();
}

TEST(ReadAnthropicRequest, RefusesWhatTheApiRefusesAndIgnoresTheUnknown) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"messages":[]})", "model: Field required"},
      {R"({"model":"m"})", "messages: Field required"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
       "messages.0.role: Input should be 'user', 'assistant' or 'system'"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "messages.0.content: Field required"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":"x"}]}]})",
       "messages.0.content.0.type: Field required"},
      {R"({"model":"m","messages":[],"max_tokens":"9"})",
       "max_tokens: Input should be a valid integer"},
      {R"({"model":"m","messages":[],"max_tokens":0})", "max_tokens: Input should be greater"},
      {R"({"model":"m","messages":[],"tools":[{"input_schema":{}}]})", "tools.0.name: Field"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"some"}})", "tool_choice.type"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"tool"}})", "tool_choice.tool.name"},
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled"}})",
       "thinking.enabled.budget_tokens: Field required"},
      {R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":100}})",
       "greater than or equal to 1024"},
      {R"({"model":"m","messages":[],"stream":"yes"})", "stream: Input should be a valid boolean"},
      {R"([1])", "JSON object"},
      {R"({"model":)", "invalid JSON"},
  };
  for (const auto& [body, error] : refused) {
    const auto request = ReadAnthropicRequest(body);
    ASSERT_FALSE(request) << body;
    EXPECT_THAT(request.error(), HasSubstr(error)) << body;
  }
  // Claude Code's members the upstream has no use for are read past.
  const auto request = ReadAnthropicRequest(
      R"({"model":"m","messages":[],"context_management":{"edits":[]},"metadata":{"user_id":"u"},
          "thinking":{"type":"enabled","budget_tokens":31999,"display":"omitted"},
          "output_config":{"effort":"medium"},"stop_sequences":["\n\nHuman:"],"top_k":5,
          "max_tokens":32000,"stream":true,"temperature":1})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->thinking, "enabled");
  EXPECT_EQ(request->thinking_budget, 31999);
  EXPECT_EQ(request->effort, "medium");
  EXPECT_EQ(request->max_tokens, 32000);
  EXPECT_TRUE(request->stream);
  EXPECT_EQ(request->stop_sequences.size(), 1u);
}

TEST(ConvertAnthropicConversation, EveryBlockKeptInPlaceWithItsMarks) {
  // Claude Code's shape: system blocks with cache marks, a tool use with thinking before it, its
  // result as a plain string with a mark and no tool name, an error result, then the user's text.
  const std::string converted = Convert(R"({"model":"m",
    "system":[{"type":"text","text":"You are Claude Code."},
              {"type":"text","text":"Rules","cache_control":{"type":"ephemeral"}}],
    "messages":[
      {"role":"user","content":"read a.txt"},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"Use Read.","signature":"sig"},
        {"type":"text","text":"Reading."},
        {"type":"tool_use","id":"toolu_1","name":"Read","input":{"path":"a.txt","n":12345678901234567890}},
        {"type":"tool_use","id":"toolu_2","name":"Bash","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"toolu_1","content":"hello","cache_control":{"type":"ephemeral"}},
        {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,
         "content":[{"type":"text","text":"exit 1"}]},
        {"type":"text","text":"and?"}]}]})");
  EXPECT_EQ(
      converted,
      R"([{"role":"system","content_list":[{"type":"text","text":"You are Claude Code."},)"
      R"({"type":"text","text":"Rules","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":"read a.txt"},)"
      R"({"role":"assistant","content_list":[{"type":"anthropic","thinking":{"signature":"sig",)"
      R"("thinking":"Use Read."}},{"type":"text","text":"Reading."},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"toolu_1","name":"Read",)"
      R"("input":{"n":12345678901234567890,"path":"a.txt"}}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"toolu_2","name":"Bash","input":{}}}]},)"
      R"({"role":"user","content_list":[{"type":"tool_results","tool_results":{)"
      R"("tool_use_id":"toolu_1","name":"Read","content":[{"type":"text","text":"hello"}]},)"
      R"("cache_control":{"type":"ephemeral"}},)"
      R"({"type":"tool_results","tool_results":{"tool_use_id":"toolu_2","name":"Bash",)"
      R"("content":[{"type":"text","text":"Error: exit 1"}]}},{"type":"text","text":"and?"}]}])");
}

TEST(ConvertAnthropicConversation, ImagesDocumentsAndBlocksWithoutAnUpstreamForm) {
  Diagnostics notes;
  // An image inside a tool result goes behind the turn's last result; a plain-text document is
  // text; redacted thinking and server tool blocks are left out with a note.
  const std::string converted = Convert(R"({"model":"m","messages":[
      {"role":"user","content":"look"},
      {"role":"assistant","content":[{"type":"redacted_thinking","data":"xx"},
        {"type":"server_tool_use","id":"s","name":"web_search","input":{}},
        {"type":"tool_use","id":"t1","name":"Shot","input":{}},
        {"type":"tool_use","id":"t2","name":"Shot","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":[
          {"type":"image","source":{"type":"base64","media_type":"image/PNG","data":"iVBO"}}]},
        {"type":"tool_result","tool_use_id":"t2","content":"none"},
        {"type":"document","title":"Notes","source":{"type":"text","media_type":"text/plain","data":"a b"}},
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"},
         "cache_control":{"type":"ephemeral"}},
        {"type":"image","source":{"type":"file","file_id":"file_1"}}]}]})",
                                        &notes);
  EXPECT_THAT(
      converted,
      HasSubstr(R"({"role":"user","content_list":[{"type":"tool_results","tool_results":)"
                R"({"tool_use_id":"t1","name":"Shot","content":[{"type":"text","text":""}]}},)"
                R"({"type":"tool_results","tool_results":{"tool_use_id":"t2","name":"Shot",)"
                R"("content":[{"type":"text","text":"none"}]}},)"
                R"({"type":"image","details":{"type":"base64","content":"iVBO",)"
                R"("content_type":"image/png"}},)"
                R"({"type":"text","text":"Notes"},{"type":"text","text":"a b"},)"
                R"({"type":"image","details":{"type":"base64","content":"/9j/",)"
                R"("content_type":"image/jpeg"},"cache_control":{"type":"ephemeral"}}]})"));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].detail, "redacted_thinking");
  EXPECT_EQ(notes[1].detail, "server_tool_use");
  EXPECT_EQ(notes[2].detail, "a file source cannot be sent upstream (base64 and URLs can)");

  // A PDF cannot be sent: the request is refused rather than answered without it.
  EXPECT_THAT(Convert(R"({"model":"m","messages":[{"role":"user","content":[
      {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}]}]})"),
              HasSubstr("error: messages.0.content.0: the upstream takes documents as text only"));
  EXPECT_THAT(Convert(R"({"model":"m","messages":[{"role":"assistant","content":[
      {"type":"tool_use","name":"f","input":{}}]}]})"),
              HasSubstr("error: messages.0.content.0: a tool_use needs an id and a name"));
}

TEST(ConvertAnthropicConversation, NothingAToolReturnedIsLost) {
  const std::string_view head = R"({"model":"m","messages":[
      {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"search","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)";
  const auto result = [&](std::string_view rest) {
    return Convert(std::string(head) + std::string(rest) + "}]}]}");
  };
  // Search results go as text: title, source, content.
  EXPECT_THAT(
      result(R"("content":[{"type":"search_result","title":"Docs","source":"https://d.example",)"
             R"("content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}])"),
      HasSubstr(
          R"("content":[{"type":"text","text":"Docs\nSource: https://d.example\n\none\n\ntwo"}])"));
  // A failed status is an error result, as is_error is.
  EXPECT_THAT(result(R"("status":"failed","content":"timed out")"),
              HasSubstr(R"("content":[{"type":"text","text":"Error: timed out"}])"));
  // A document in a result is what it is at the top level: text, or a refusal naming it.
  EXPECT_THAT(
      result(
          R"("content":[{"type":"text","text":"see"},)"
          R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}])"),
      HasSubstr(
          "error: messages.1.content.0.content.1: the upstream takes documents as text only"));
}

TEST(ConvertAnthropicConversation, WebImagesFromTheDownloads) {
  FetchedImages images;
  images.emplace("https://x.test/a.png", ImageData{ShareText("QUJD"), "image/png"});
  const std::string request = R"({"model":"m","messages":[{"role":"user","content":[
      {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},
      {"type":"tool_result","tool_use_id":"t","content":[
        {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}}]}]}]})";
  EXPECT_EQ(CollectAnthropicImageURLs(Request(request)),
            std::vector<std::string>{"https://x.test/a.png"});
  const std::string converted = Convert(request, nullptr, std::move(images));
  // Both references resolve to the one download.
  std::size_t count = 0;
  for (auto at = converted.find(R"("content":"QUJD")"); at != std::string::npos;
       at = converted.find(R"("content":"QUJD")", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << converted;
}

TEST(ConvertAnthropicTools, CustomToolsKeptTheApisOwnLeftOut) {
  const AnthropicRequest request = Request(R"({"model":"m","messages":[],"tools":[
      {"name":"Read","description":"Reads","input_schema":{"type":"object","properties":{}},
       "cache_control":{"type":"ephemeral"}},
      {"type":"custom","name":"Later","input_schema":{"type":"object"},"defer_loading":true},
      {"type":"web_search_20250305","name":"web_search"},
      {"type":"bash_20250124","name":"bash"}]})");
  const AnthropicTools tools = ConvertAnthropicTools(request);
  ASSERT_EQ(tools.tools.size(), 2u);
  EXPECT_EQ(tools.tools[0].Function.Name, "Read");
  EXPECT_EQ(tools.tools[0].Function.Description, "Reads");
  EXPECT_EQ(tools.tools[1].Function.Name, "Later");
  EXPECT_EQ(tools.cache_marked, std::vector<std::string>{"Read"});
  EXPECT_EQ(tools.left_out,
            (std::vector<std::string>{"web_search (web_search_20250305)", "bash (bash_20250124)"}));
  EXPECT_TRUE(HasClientCacheMarks(request));
  EXPECT_FALSE(HasClientCacheMarks(Request(R"({"model":"m","messages":[]})")));

  const std::pair<std::string_view, std::string_view> choices[] = {
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"any","disable_parallel_tool_use":true})", R"("required")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"tool","name":"Read"})", R"({"function":{"name":"Read"},"type":"function"})"},
  };
  for (const auto& [anthropic, chat] : choices) {
    EXPECT_EQ(json::Write(*ChatToolChoice(*json::Parse(anthropic))), chat);
  }
  EXPECT_FALSE(ChatToolChoice(json::Value()));
}

TEST(EstimateInputTokens, ErrsHighForTextAndCountsImages) {
  // English runs about four bytes a token: the estimate must not fall below that.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  const auto tokens = EstimateInputTokens(
      Request(R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})"));
  EXPECT_GE(tokens, static_cast<std::int64_t>(text.size() / 4));
  EXPECT_LE(tokens, static_cast<std::int64_t>(text.size() / 2));
  // An image counts as Claude's most for one, however few bytes its data has.
  const auto with_image = EstimateInputTokens(Request(R"({"model":"m","messages":[{"role":"user",
      "content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]}]})"));
  EXPECT_GE(with_image, 1600);
  EXPECT_LT(with_image, 1700);
}

TEST(FitReasoningItems, ClaudesThinkingInEachModelsForm) {
  const auto conversation = [] {
    CortexMessage turn{"assistant", "", {}};
    CortexContent thinking{"anthropic", "", {}, {}, {}, {}, {}, true};
    thinking.Thinking = json::Object{{"thinking", "t"}, {"signature", "s"}};
    turn.ContentList = {thinking, {"text", "answer", {}, {}, {}, {}, {}, false}};
    return std::vector<CortexMessage>{turn};
  };
  auto claude = conversation();
  FitReasoningItems(claude, ReasoningForm::kAnthropic);
  EXPECT_EQ(ListJson(claude), ListJson(conversation()));
  auto openai = conversation();
  FitReasoningItems(openai, ReasoningForm::kOpenAI);
  EXPECT_EQ(ListJson(openai),
            R"([{"role":"assistant","content_list":[{"type":"openai","reasoning":)"
            R"({"encrypted_content":"s","summary":"t"},"cache_control":{"type":"ephemeral"}},)"
            R"({"type":"text","text":"answer"}]}])");
  auto other = conversation();
  FitReasoningItems(other, ReasoningForm::kNone);
  EXPECT_EQ(ListJson(other),
            R"([{"role":"assistant","content_list":[{"type":"text","text":"answer"}]}])");
}

TEST(LimitCacheBreakpoints, KeepsTheLastFourInPromptOrder) {
  CortexRequest request;
  request.Tools.resize(2);
  request.Tools[0].CacheControl = request.Tools[1].CacheControl = true;
  CortexMessage turn{"user", "", {}};
  for (int i = 0; i < 4; ++i) turn.ContentList.push_back({"text", "x", {}, {}, {}, {}, {}, true});
  request.Messages = {turn};
  EXPECT_EQ(LimitCacheBreakpoints(request), 2);
  EXPECT_FALSE(request.Tools[0].CacheControl);
  EXPECT_FALSE(request.Tools[1].CacheControl);
  for (const auto& item : request.Messages[0].ContentList) EXPECT_TRUE(item.CacheControl);
  EXPECT_EQ(LimitCacheBreakpoints(request), 0);
}

TEST(ReasoningForBudget, BudgetBelowTheLimitOrAnEffortOfItsSize) {
  // Claude Code asks 31,999 of 32,000; the limit sent is 16,384.
  EXPECT_EQ(ReasoningForBudget("claude-sonnet-4-5", 31999, 16384).thinking_budget, 16383);
  EXPECT_EQ(ReasoningForBudget("claude-sonnet-4-5", 2048, 16384).thinking_budget, 2048);
  EXPECT_EQ(ReasoningForBudget("claude-sonnet-4-5", 2048, 1000).thinking_budget, std::nullopt);
  EXPECT_EQ(ReasoningForBudget("openai-gpt-5", 1024, 16384).effort, "low");
  EXPECT_EQ(ReasoningForBudget("openai-gpt-5", 8000, 16384).effort, "medium");
  EXPECT_EQ(ReasoningForBudget("openai-gpt-5", 31999, 16384).effort, "high");
  const auto other = ReasoningForBudget("llama3.1-70b", 4096, 16384);
  EXPECT_EQ(other.thinking_budget, std::nullopt);
  EXPECT_EQ(other.effort, "");
}

}  // namespace
}  // namespace gw
