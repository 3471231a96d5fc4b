#include "convert/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "support/memory_sink.h"
#include "support/wire_text.h"

namespace gw {
namespace {

using testing::ListJson;

OpenAIMessage Message(std::string_view json_text) {
  auto value = json::Parse(json_text);
  EXPECT_TRUE(value) << json_text;
  OpenAIMessage message;
  EXPECT_TRUE(ReadOpenAIMessage(*value, message)) << json_text;
  return message;
}

std::string Convert(std::string_view json_text, const ToolNames& names = {},
                    FetchedImages images = {}) {
  Diagnostics notes;
  return ToJson(ConvertOpenAIMessageToCortex(Message(json_text), names, images, notes));
}

TEST(ConvertOpenAIMessageToCortex, RolesAndPlainContent) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role":"developer","content":"Be brief"})", R"({"role":"system","content":"Be brief"})"},
      {R"({"role":"user","content":"hi","name":"bob"})", R"({"role":"user","content":"hi"})"},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]})",
       R"({"role":"user","content":"hi"})"},
      {R"({"role":"user","content":42})", R"({"role":"user"})"},
      {R"({"role":"user","content":null})", R"({"role":"user"})"},
      {R"({"role":"user","content":[]})", R"({"role":"user"})"},
      {R"({"role":"user","content":""})", R"({"role":"user"})"},
      {R"({"role":"Tool","content":"x","tool_call_id":"c"})", R"({"role":"Tool","content":"x"})"},
      {R"({"role":"assistant","content":"plain","tool_calls":[]})",
       R"({"role":"assistant","content":"plain"})"},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""}]})",
       R"({"role":"user","content_list":[{"type":"text","text":"a"},{"type":"text"}]})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Convert(input), expected) << input;
}

TEST(ConvertOpenAIMessageToCortex, AssistantToolCalls) {
  EXPECT_EQ(
      Convert(R"({"role":"assistant","content":"Let me check","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"b\":2,\"a\":1}"}},
      {"id":"c2","type":"function","function":{"name":"g","arguments":""}},
      {"id":"c3","type":"function","function":{"name":"h","arguments":"[1]"}},
      {"id":"","type":"function","function":{"name":"","arguments":"not json"}}]})"),
      R"({"role":"assistant","content":"Let me check","content_list":[)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"c1","name":"f","input":{"a":1,"b":2}}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"c2","name":"g","input":{}}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"c3","name":"h","input":{}}},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"","name":"","input":{}}}]})");
  EXPECT_EQ(
      Convert(R"({"role":"assistant","content":[{"type":"text","text":"dropped"}],"tool_calls":[
      {"id":"c1","function":{"name":"f","arguments":"{}"}}]})"),
      R"({"role":"assistant","content_list":[{"type":"tool_use","tool_use":{"tool_use_id":"c1","name":"f","input":{}}}]})");
}

TEST(ConvertOpenAIMessageToCortex, ToolReplies) {
  const ToolNames names = {{"c1", "get_weather"}, {"empty", ""}};
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       "get_weather", "a\\n\\nb"},
      {R"({"role":"tool","tool_call_id":"zz","content":"x"})", "unknown_tool", "x"},
      {R"({"role":"tool","tool_call_id":"empty","content":null})", "", ""},
      {R"({"role":"tool","tool_call_id":"c1","content":[{"type":"image_url","image_url":{"url":"http://a/b.png"}}]})",
       "get_weather", ""},
  };
  for (const auto& [input, name, text] : cases) {
    const auto message = Message(input);
    EXPECT_EQ(
        Convert(input, names),
        std::string(
            R"({"role":"user","content_list":[{"type":"tool_results","tool_results":{"tool_use_id":")") +
            message.ToolCallID + R"(","name":")" + name +
            R"(","content":[{"type":"text","text":")" + text + R"("}]}}]})")
        << input;
  }
}

TEST(ConvertContentToCortexContentList, ImagePartsAndDataURLs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}])",
       R"([{"type":"text","text":"a"},{"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/jpeg"}}])"},
      {R"([{"type":"image_url","image_url":{"url":"data:text/plain,abc"}}])",
       R"([{"type":"image","details":{"type":"base64","content":"YWJj","content_type":"image/png"}}])"},
      // Types the upstream refuses (with the whole request) are left out; so are unreadable URLs.
      {R"([{"type":"image_url","image_url":{"url":"data:image/svg+xml;utf8,<svg/>"}}])", "[]"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/bmp;base64,QUJD"}},{"type":"image","source":{"type":"base64","data":"QUJD","media_type":"image/tiff"}}])",
       "[]"},
      {R"([{"type":"image_url","image_url":{"url":"data:text/plain;x=image/png,a,b"}}])", "[]"},
      {R"([{"type":"image_url","image_url":{"url":"DATA:image/png;base64,QUJD"}}])", "[]"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64"}}])", "[]"},
      // The detail level is kept (and goes up for OpenAI models only); the type in lower case.
      {R"([{"type":"image_url","image_url":{"url":"data:image/WEBP;base64,QUJD","detail":"low"}},{"type":"image_url","image_url":{"url":"data:image/heic;base64,QUJD","detail":"huge"}}])",
       R"([{"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/webp","detail":"low"}},)"
       R"({"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/heic"}}])"},
      {R"([{"type":"image_url","image_url":"data:image/png;base64,QUJD"}])", "[]"},
      {R"([{"type":"image","source":{"type":"base64","data":"QUJD"}},{"type":"image","source":{"type":"base64","data":"QUJD","media_type":""}},)"
       R"({"type":"image","source":{"type":"base64","data":"data:x,QUJD","media_type":"image/gif"}}])",
       R"([{"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/png"}},)"
       R"({"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/png"}},)"
       R"({"type":"image","details":{"type":"base64","content":"data:x,QUJD","content_type":"image/gif"}}])"},
      {R"([7,"x",{"type":"video"},{"type":"text","text":1},{"type":"text","text":"kept"},{"text":"no type"}])",
       R"([{"type":"text","text":"kept"}])"},
  };
  for (const auto& [content, expected] : cases) {
    auto value = json::Parse(content);
    ASSERT_TRUE(value);
    FetchedImages none;
    Diagnostics notes;
    const auto list = ConvertContentToCortexContentList(*value, none, notes);
    std::string out;
    json::Writer writer(out);
    writer.BeginArray();
    for (const auto& element : list) Write(writer, element);
    writer.EndArray();
    EXPECT_EQ(out, expected) << content;
  }
}

TEST(ConvertContentToCortexContentList, WebImagesComeFromTheDownloadsAndFailuresAreNoted) {
  const auto message = Message(R"({"role":"user","content":[
      {"type":"image","source":{"type":"url","url":"https://img.example/missing.png"}},
      {"type":"image_url","image_url":{"url":"HTTPS://img.example/a.JPG","detail":"high"}},
      {"type":"image_url","image_url":{"url":"https://img.example/missing.png"}},
      {"type":"image_url","image_url":{"url":"HTTPS://img.example/a.JPG"}},
      {"type":"image_url","image_url":{"url":"ftp://img.example/x.png"}}]})");
  EXPECT_THAT(CollectImageURLs({message}), ::testing::ElementsAre("https://img.example/missing.png",
                                                                  "HTTPS://img.example/a.JPG"));
  FetchedImages images;
  images.emplace("https://img.example/missing.png",
                 Failure{"failed to download image: status code 404"});
  images.emplace("HTTPS://img.example/a.JPG",
                 ImageData{ShareText("QUJD"), "image/jpeg; charset=binary"});
  Diagnostics notes;
  const CortexMessage converted = ConvertOpenAIMessageToCortex(message, {}, images, notes);
  EXPECT_EQ(
      ToJson(converted),
      R"({"role":"user","content_list":[)"
      R"({"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/jpeg","detail":"high"}},)"
      R"({"type":"image","details":{"type":"base64","content":"QUJD","content_type":"image/jpeg"}}]})");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].what, "Failed to process Claude image URL");
  EXPECT_EQ(notes[1].what, "Failed to process image URL");
  for (const auto& note : {notes[0], notes[1]}) {
    EXPECT_EQ(note.detail, "failed to download image: status code 404");
  }
  // A URL that is neither data nor web gives no image the upstream could take.
  EXPECT_EQ(notes[2].what, "Failed to process image URL");
  EXPECT_THAT(notes[2].detail, ::testing::HasSubstr("unsupported image type ''"));
  // Both references share the downloaded bytes: neither is a copy.
  const std::string* downloaded = images.at("HTTPS://img.example/a.JPG")->base64.get();
  ASSERT_EQ(converted.ContentList.size(), 2u);
  for (const auto& image : converted.ContentList) {
    EXPECT_EQ(image.Details->Content.get(), downloaded);
  }
}

TEST(CollectImageURLs, OnlyFromMessagesWhoseContentIsSent) {
  const std::vector<OpenAIMessage> messages = {
      Message(
          R"({"role":"tool","tool_call_id":"c","content":[{"type":"image_url","image_url":{"url":"http://a/1.png"}}]})"),
      Message(
          R"({"role":"assistant","tool_calls":[{"id":"c"}],"content":[{"type":"image_url","image_url":{"url":"http://a/2.png"}}]})"),
      Message(
          R"({"role":"assistant","content":[{"type":"image_url","image_url":{"url":"http://a/3.png"}}]})"),
  };
  EXPECT_THAT(CollectImageURLs(messages), ::testing::ElementsAre("http://a/3.png"));
}

// Conversations in, normalised upstream messages out (`fit`: in the role order the upstream takes).
std::string Normalise(std::string_view conversation, bool fit = false) {
  auto value = json::Parse(conversation);
  EXPECT_TRUE(value);
  ToolNames names;
  std::vector<CortexMessage> converted;
  std::vector<OpenAIMessage> messages;
  for (auto& element : value->get_array()) {
    OpenAIMessage message;
    EXPECT_TRUE(ReadOpenAIMessage(element, message));
    if (message.Role == "assistant") {
      for (const auto& call : message.ToolCalls) names[call.ID] = call.Function.Name;
    }
    messages.push_back(std::move(message));
  }
  FetchedImages none;
  Diagnostics notes;
  for (const auto& message : messages)
    converted.push_back(ConvertOpenAIMessageToCortex(message, names, none, notes));
  auto merged = MergeAdjacentMessages(std::move(converted));
  return ListJson(fit ? FitRoleSequence(std::move(merged)) : std::move(merged));
}

constexpr const char* kUseA =
    R"({"type":"tool_use","tool_use":{"tool_use_id":"A","name":"fa","input":{}}})";
constexpr const char* kUseB =
    R"({"type":"tool_use","tool_use":{"tool_use_id":"B","name":"fb","input":{}}})";
std::string Result(const char* id, const char* name, const char* text) {
  return std::string(R"({"type":"tool_results","tool_results":{"tool_use_id":")") + id +
         R"(","name":")" + name + R"(","content":[{"type":"text","text":")" + text + R"("}]}})";
}

TEST(MergeAdjacentMessages, WorkedExample) {
  EXPECT_EQ(Normalise(R"([
      {"role":"assistant","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}},
                                        {"id":"B","function":{"name":"fb","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"B","content":"rb"},
      {"role":"tool","tool_call_id":"A","content":"ra"},
      {"role":"user","content":"next"}])"),
            std::string(R"([{"role":"assistant","content_list":[)") + kUseA + "," + kUseB + "]}," +
                R"({"role":"user","content_list":[)" + Result("A", "fa", "ra") + "," +
                Result("B", "fb", "rb") + "]}," + R"({"role":"user","content":"next"}])");
}

TEST(MergeAdjacentMessages, Cases) {
  // Consecutive tool-call messages merge; the second one's text is lost.
  EXPECT_EQ(Normalise(R"([
      {"role":"assistant","content":"first","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}}]},
      {"role":"assistant","content":"second","tool_calls":[{"id":"B","function":{"name":"fb","arguments":"{}"}}]}])"),
            std::string(R"([{"role":"assistant","content":"first","content_list":[)") + kUseA +
                "," + kUseB + "]}]");

  // A result given before its call, a text message between results, an orphan result, a duplicate.
  EXPECT_EQ(Normalise(R"([
      {"role":"tool","tool_call_id":"A","content":"early"},
      {"role":"user","content":"q"},
      {"role":"assistant","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"zz","content":"orphan"},
      {"role":"user","content":"between"},
      {"role":"tool","tool_call_id":"A","content":"late"},
      {"role":"tool","tool_call_id":"","content":"no id"}])"),
            std::string(R"([{"role":"user","content":"q"},{"role":"assistant","content_list":[)") +
                kUseA + R"(]},{"role":"user","content_list":[)" + Result("A", "fa", "late") +
                R"(]},{"role":"user","content":"between"}])");

  // Tool uses without results get no results message; a plain assistant message is not merged.
  EXPECT_EQ(Normalise(R"([
      {"role":"assistant","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}}]},
      {"role":"assistant","content":"plain"}])"),
            std::string(R"([{"role":"assistant","content_list":[)") + kUseA +
                R"(]},{"role":"assistant","content":"plain"}])");

  EXPECT_EQ(Normalise("[]"), "[]");
}

TEST(FitRoleSequence, OneSystemFirstTurnsAlternateNothingLost) {
  const std::pair<std::string, std::string> cases[] = {
      // Leading system and developer messages are one system prompt.
      {R"([{"role":"system","content":"s"},{"role":"developer","content":"d"},{"role":"user","content":"q"}])",
       R"([{"role":"system","content_list":[{"type":"text","text":"s"},{"type":"text","text":"d"}]},{"role":"user","content":"q"}])"},
      // A coding agent's instruction between turns joins the user's turn where it stands.
      {R"([{"role":"system","content":"s"},{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
       R"({"role":"developer","content":"be brief"},{"role":"user","content":"q2"}])",
       R"([{"role":"system","content":"s"},{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
       R"({"role":"user","content_list":[{"type":"text","text":"\u003csystem-instruction\u003e\nbe brief\n\u003c/system-instruction\u003e"},{"type":"text","text":"q2"}]}])"},
      // Two user messages in a row, two assistant ones: one turn each, every text in order.
      {R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"assistant","content":"c"},{"role":"assistant","content":"d"},{"role":"user","content":"e"}])",
       R"([{"role":"user","content_list":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
       R"({"role":"assistant","content_list":[{"type":"text","text":"c"},{"type":"text","text":"d"}]},{"role":"user","content":"e"}])"},
      // Tool results, then the user's next words: one user turn, results first.
      {R"([{"role":"user","content":"q"},{"role":"assistant","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"A","content":"r"},{"role":"user","content":"more"}])",
       (std::string(R"([{"role":"user","content":"q"},{"role":"assistant","content_list":[)") +
        kUseA + R"(]},{"role":"user","content_list":[)" + Result("A", "fa", "r") +
        R"(,{"type":"text","text":"more"}]}])")},
      // Empty messages say nothing and go; a system prompt alone is the question.
      {R"([{"role":"user","content":"q"},{"role":"assistant","content":""},{"role":"user","content":"again"}])",
       R"([{"role":"user","content_list":[{"type":"text","text":"q"},{"type":"text","text":"again"}]}])"},
      {R"([{"role":"system","content":"only"}])", R"([{"role":"user","content":"only"}])"},
  };
  for (const auto& [conversation, expected] : cases) {
    EXPECT_EQ(Normalise(conversation, true), expected) << conversation;
  }
}

TEST(ReorganizeToolResults, MixedListStillReceivesItsResults) {
  CortexMessage mixed{"assistant", "", {}};
  mixed.ContentList.push_back({"text", "thinking", {}, {}, {}, {}, {}, false});
  mixed.ContentList.push_back(
      {"tool_use", "", {}, CortexToolUse{"A", "fa", json::Object{}}, {}, {}, {}, false});
  CortexMessage results{"user", "", {}};
  results.ContentList.push_back(
      {"tool_results", "", {}, {}, CortexToolResults{"A", "fa", {{"text", "r"}}}, {}, {}, false});
  EXPECT_FALSE(CanMergeWith(mixed, results));
  EXPECT_EQ(
      ListJson(MergeAdjacentMessages({results, mixed})),
      std::string(R"([{"role":"assistant","content_list":[{"type":"text","text":"thinking"},)") +
          kUseA + R"(]},{"role":"user","content_list":[)" + Result("A", "fa", "r") + "]}]");
}

TEST(ReorganizeToolResults, AResultWithNoCallIsLeftOutWithADiagnostic) {
  CortexMessage uses{"assistant", "", {}};
  uses.ContentList.push_back(
      {"tool_use", "", {}, CortexToolUse{"A", "fa", json::Object{}}, {}, {}, {}, false});
  CortexMessage results{"user", "", {}};
  results.ContentList.push_back(
      {"tool_results", "", {}, {}, CortexToolResults{"A", "fa", {{"text", "r"}}}, {}, {}, false});
  results.ContentList.push_back({"tool_results",
                                 "",
                                 {},
                                 {},
                                 CortexToolResults{"Z", "fz", {{"text", "lost"}}},
                                 {},
                                 {},
                                 false});
  Diagnostics notes;
  const auto organised = ReorganizeToolResults({uses, results}, &notes);
  EXPECT_EQ(ListJson(organised), std::string(R"([{"role":"assistant","content_list":[)") + kUseA +
                                     R"(]},{"role":"user","content_list":[)" +
                                     Result("A", "fa", "r") + "]}]");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].what, "Left out a tool result with no matching tool call");
  EXPECT_EQ(notes[0].detail, "Z");
}

TEST(ConvertOpenAIMessageToCortex, CarriedReasoningOpensItsTurn) {
  const auto convert = [](const char* message_json, ReasoningForm form) {
    OpenAIMessage message = Message(message_json);
    message.Reasoning = CarriedReasoning{"Why <not>", "sig"};
    FetchedImages images;
    Diagnostics notes;
    return ToJson(ConvertOpenAIMessageToCortex(message, {}, images, notes, form));
  };
  const char* with_call =
      R"({"role":"assistant","content":"Checking.","tool_calls":[{"id":"A","function":{"name":"fa","arguments":"{}"}}]})";
  EXPECT_EQ(
      convert(with_call, ReasoningForm::kAnthropic),
      R"({"role":"assistant","content_list":[)"
      R"({"type":"anthropic","thinking":{"signature":"sig","thinking":"Why \u003cnot\u003e"}},)"
      R"({"type":"text","text":"Checking."},)"
      R"({"type":"tool_use","tool_use":{"tool_use_id":"A","name":"fa","input":{}}}]})");
  EXPECT_EQ(
      convert(R"({"role":"assistant","content":"Done."})", ReasoningForm::kOpenAI),
      R"({"role":"assistant","content_list":[)"
      R"({"type":"openai","reasoning":{"encrypted_content":"sig","summary":"Why \u003cnot\u003e"}},)"
      R"({"type":"text","text":"Done."}]})");
  // A model that takes no reasoning gets the turn as it was.
  EXPECT_EQ(convert(R"({"role":"assistant","content":"Done."})", ReasoningForm::kNone),
            R"({"role":"assistant","content":"Done."})");
}

}  // namespace
}  // namespace gw
