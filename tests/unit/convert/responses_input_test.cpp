#include "convert/responses_input.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

// The rebuilt conversation in a compact form: one line per message.
std::string Rebuild(std::string_view body) {
  auto request = ReadResponseRequest(body);
  EXPECT_TRUE(request) << request.error();
  std::string out;
  for (const auto& message : BuildResponsesConversation(*request)) {
    out += message.Role;
    if (message.Content) out += " " + json::Write(*message.Content);
    for (const auto& call : message.ToolCalls) {
      out += " call(" + call.ID + "," + call.Function.Name + "," + call.Function.Arguments + ")";
    }
    if (!message.ToolCallID.empty()) out += " for " + message.ToolCallID;
    out += "\n";
  }
  return out;
}

TEST(BuildResponsesConversation, TrailingOutputsFollowTheirCalls) {
  EXPECT_EQ(Rebuild(R"({"input":[
      {"type":"message","role":"user","content":"list files"},
      {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
      {"type":"message","role":"assistant","content":"running"},
      {"type":"function_call_output","call_id":"c1","output":"a.txt"}]})"),
            "user \"list files\"\n"
            "assistant \"running\" call(c1,shell,{\"cmd\":\"ls\"})\n"
            "tool \"a.txt\" for c1\n");
}

TEST(BuildResponsesConversation, SynthesisedCallsUseShellOrTheFirstDeclaredName) {
  const char* outputs = R"("input":[{"type":"message","role":"user","content":"go"},
      {"type":"function_call_output","call_id":"c1","output":{"content":"done"}},
      {"type":"custom_tool_call_output","call_id":"c2","output":{"x":1}}])";
  EXPECT_EQ(
      Rebuild(
          std::string("{") + outputs +
          R"(,"tools":[{"type":"function","name":"apply_patch"},{"type":"function","name":"shell"}]})"),
      "user \"go\"\nassistant call(c1,shell,{}) call(c2,shell,{})\ntool \"done\" for c1\ntool "
      "\"{\\\"x\\\":1}\" for c2\n");
  EXPECT_EQ(
      Rebuild(
          std::string("{") + outputs +
          R"(,"tools":[{"type":"web_search"},{"type":"function","name":"update_plan"},{"type":"function","name":"apply_patch"}]})"),
      "user \"go\"\nassistant call(c1,apply_patch,{}) call(c2,apply_patch,{})\ntool \"done\" for "
      "c1\ntool \"{\\\"x\\\":1}\" for c2\n");
  // Only excluded or built-in tools: no calls are invented and the outputs stay at the end.
  EXPECT_EQ(Rebuild(std::string("{") + outputs +
                    R"(,"tools":[{"type":"function","name":"view_image"},{"type":"mcp"}]})"),
            "user \"go\"\ntool \"done\" for c1\ntool \"{\\\"x\\\":1}\" for c2\n");
}

TEST(BuildResponsesConversation, ItemKindsAndContent) {
  EXPECT_EQ(Rebuild(R"({"input":[
      {"role":"user","content":"no type: a message"},
      {"type":"reasoning","summary":[]},
      {"type":"function_call","call_id":"p1","name":"update_plan","arguments":"{}"},
      {"type":"function_call_output","call_id":"p1","output":"plan noted"},
      {"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://i/x.png","detail":"low"},{"type":"input_text","text":"a"},{"type":"input_image","file_id":"f1"},{"type":"input_text","text":"b"}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"c"},{"type":"input_text","text":"d"}]},
      {"type":"message","role":"user","content":[{"type":"input_text","text":"e","prompt_cache_breakpoint":{"mode":"explicit"}}]},
      {"type":"message","role":"assistant","content":{"text":"t","tool_calls":[{"id":"k","type":"function","function":{"name":"f","arguments":"{}"}}]}},
      {"type":"message","role":"user","content":7},
      {"type":"mcp_tool_call_output","call_id":"m1","result":"mcp says hi"},
      {"type":"message","role":"user","content":null}]})"),
            "user \"no type: a message\"\n"
            "tool \"plan noted\" for p1\n"
            // Images go on as the chat API's parts (a file id has nothing to fetch it from);
            // a list of texts alone is joined.
            "user [{\"image_url\":{\"detail\":\"low\",\"url\":\"https://i/x.png\"},"
            "\"type\":\"image_url\"},{\"text\":\"a\",\"type\":\"text\"},"
            "{\"text\":\"b\",\"type\":\"text\"}]\n"
            "user \"cd\"\n"
            // A cache breakpoint stays on its part.
            "user [{\"prompt_cache_breakpoint\":{\"mode\":\"explicit\"},\"text\":\"e\","
            "\"type\":\"text\"}]\n"
            "assistant \"t\" call(k,f,{})\n"
            "user \"7\"\n"
            "tool \"mcp says hi\" for m1\n"
            "user\n");
}

TEST(BuildResponsesConversation, OneSystemPromptFirst) {
  // `instructions` first, then the system and developer messages that open the input.
  EXPECT_EQ(Rebuild(R"({"instructions":"Be brief.","input":[
      {"role":"developer","content":[{"type":"input_text","text":"Use tools."}]},
      {"role":"system","content":""},
      {"role":"system","content":"Answer in French."},
      {"role":"user","content":"hi"}]})"),
            "system \"Be brief.\\n\\nUse tools.\\n\\nAnswer in French.\"\n"
            "user \"hi\"\n");
  EXPECT_EQ(Rebuild(R"({"instructions":"Be brief.","input":"hi"})"),
            "system \"Be brief.\"\nuser \"hi\"\n");
  EXPECT_EQ(Rebuild(R"({"instructions":"","input":"hi"})"), "user \"hi\"\n");
}

TEST(BuildResponsesConversation, OneAssistantTurnPerReply) {
  // What a client sends back after a reply made of text and two calls, with an empty message
  // item among them.
  EXPECT_EQ(Rebuild(R"({"input":[
      {"role":"user","content":"weather?"},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]},
      {"type":"function_call","call_id":"c1","name":"w","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":"sun"},
      {"role":"assistant","content":[{"type":"output_text","text":"Checking twice."}]},
      {"type":"function_call","call_id":"c2","name":"w","arguments":"{\"d\":1}"},
      {"type":"function_call","call_id":"c3","name":"w","arguments":"{\"d\":2}"},
      {"type":"function_call_output","call_id":"c2","output":"rain"},
      {"type":"function_call_output","call_id":"c3","output":"snow"}]})"),
            "user \"weather?\"\n"
            "assistant call(c1,w,{})\n"
            "tool \"sun\" for c1\n"
            "assistant \"Checking twice.\" call(c2,w,{\"d\":1}) call(c3,w,{\"d\":2})\n"
            "tool \"rain\" for c2\n"
            "tool \"snow\" for c3\n");
}

TEST(BuildResponsesConversation, ReasoningGoesBackWithItsTurn) {
  auto request = ReadResponseRequest(R"({"input":[
      {"role":"user","content":"weather?"},
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Look it up."},{"type":"summary_text","text":"Then answer."}],"encrypted_content":"sig1"},
      {"type":"function_call","call_id":"c1","name":"w","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":"sun"},
      {"type":"reasoning","summary":[],"encrypted_content":null},
      {"type":"reasoning","summary":[{"type":"summary_text","text":"alone"}],"encrypted_content":"sig2"},
      {"role":"user","content":"thanks"}]})");
  ASSERT_TRUE(request) << request.error();
  const auto conversation = BuildResponsesConversation(*request);
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation[1].Role, "assistant");
  ASSERT_TRUE(conversation[1].Reasoning);
  EXPECT_EQ(conversation[1].Reasoning->text, "Look it up.\n\nThen answer.");
  EXPECT_EQ(conversation[1].Reasoning->opaque, "sig1");
  EXPECT_EQ(conversation[1].ToolCalls.at(0).ID, "c1");
  EXPECT_EQ(conversation[2].Role, "tool");
  // Reasoning without a turn of its own (or without its opaque value) is left out.
  EXPECT_EQ(conversation[3].Role, "user");
}

TEST(ToolNamespaces, FlattenedForTheUpstreamAndBack) {
  auto request = ReadResponseRequest(R"({"input":[
      {"role":"user","content":"set a goal"},
      {"type":"function_call","call_id":"c1","namespace":"goals","name":"create_goal","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":"ok"}],
    "tools":[{"type":"function","name":"shell"},
      {"type":"namespace","name":"goals","description":"Goals","tools":[
        {"type":"function","name":"create_goal","parameters":{"type":"object","properties":{}}},
        {"type":"function","name":"view_image"}]},
      {"type":"namespace","name":"odd.name space","tools":[{"type":"function","name":"x/y"}]},
      {"type":"web_search"}]})");
  ASSERT_TRUE(request) << request.error();
  std::vector<std::string> names;
  const auto tools = UpstreamResponseTools(*request);
  for (const auto& tool : tools.upstream) names.push_back(tool.Function.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"shell", "goals__create_goal", "odd_name_space__x_y"}));
  const auto& functions = tools.namespaced;
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].flat_name, "goals__create_goal");
  EXPECT_EQ(functions[0].name_space, "goals");
  EXPECT_EQ(functions[0].name, "create_goal");

  const auto conversation = BuildResponsesConversation(*request);
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(conversation[1].ToolCalls.at(0).Function.Name, "goals__create_goal");
}

TEST(FilterResponseTools, KeepsFunctionToolsOnly) {
  auto request = ReadResponseRequest(R"({"input":[],"tools":[{"type":"function","name":"shell"},
      {"type":"web_search"},{"type":"function","name":"view_image"},{"type":"custom","name":"apply_patch"},
      {"type":"function","name":""}]})");
  ASSERT_TRUE(request);
  const auto kept = FilterResponseTools(request->Tools);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Function.Name, "shell");
  EXPECT_EQ(kept[1].Function.Name, "");  // refused later, as an unnamed function tool is
}

}  // namespace
}  // namespace gw
