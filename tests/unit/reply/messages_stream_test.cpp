#include "reply/messages_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "support/fixed_sources.h"
#include "support/relay.h"
#include "support/wire_text.h"

namespace gw {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using ::testing::HasSubstr;
using testing::Types;

std::string Chunk(std::string_view delta, std::string_view extra = "") {
  return std::string(R"(data: {"choices":[{"delta":)") + std::string(delta) + "}]" +
         std::string(extra) + "}\n";
}

std::string Relay(std::string_view body, std::size_t step = 7,
                  std::size_t max_calls = kAnyToolCalls) {
  testing::next_unique_number = 1;
  MessagesStreamTranslator translator("claude-opus-4-5", testing::FixedSources(),
                                      {.max_calls = max_calls});
  return testing::Relay(translator, body, step, "api_error").first;
}

// The message a client builds from the events, as the Anthropic SDKs accumulate it: blocks from
// their starts, deltas appended (a signature replaced), the stop reason and usage from
// message_delta.
json::Object Accumulate(const std::vector<Event>& events) {
  json::Object message;
  json::Array content;
  for (const auto& event : events) {
    const auto& data = event.data.as_object();
    if (event.type == "message_start") message = data.at("message").as_object();
    if (event.type == "content_block_start") {
      EXPECT_EQ(data.at("index").as_int64(), static_cast<std::int64_t>(content.size()));
      content.push_back(data.at("content_block"));
    }
    if (event.type == "content_block_delta") {
      auto& block = content.at(data.at("index").as_int64()).as_object();
      const auto& delta = data.at("delta").as_object();
      const std::string_view kind = delta.at("type").as_string();
      const auto append = [&](std::string_view key, std::string_view from) {
        std::string text(block[key].as_string());
        text += delta.at(from).as_string();
        block[key] = text;
      };
      if (kind == "text_delta") append("text", "text");
      if (kind == "thinking_delta") append("thinking", "thinking");
      if (kind == "signature_delta") block["signature"] = delta.at("signature");
      if (kind == "input_json_delta") {
        std::string json(block.contains("partial") ? block["partial"].as_string() : "");
        json += delta.at("partial_json").as_string();
        block["partial"] = json;
      }
    }
    if (event.type == "content_block_stop") {
      auto& block = content.at(data.at("index").as_int64()).as_object();
      if (block.contains("partial")) {
        block["input"] = *json::Parse(block["partial"].as_string());
        block.erase("partial");
      }
    }
    if (event.type == "message_delta") {
      message["stop_reason"] = data.at("delta").at("stop_reason");
      message["usage"] = data.at("usage");
    }
  }
  message["content"] = content;
  return message;
}

// The message of a whole reply with the same body, read as JSON.
json::Object Whole(std::string_view body) {
  UpstreamReplyCollector collector;
  collector.Feed(body);
  auto reply = collector.Finish();
  EXPECT_TRUE(reply) << reply.error();
  testing::next_unique_number = 1;
  Diagnostics diagnostics;
  return json::Parse(ToJson(AnthropicMessageFrom(*reply, "claude-opus-4-5", testing::FixedSources(),
                                                 diagnostics)))
      ->as_object();
}

TEST(MessagesStream, BlocksInOrderAtEverySplitAndAsTheWholeReplySaysThem) {
  // Thinking in two pieces with its signature in two, text, then a typed call and a call in the
  // guide's untyped form, the finish, and the usage with cache reads and writes.
  const std::string body =
      Chunk(R"({"type":"anthropic","thinking":{"thinking":"Weigh \"it\""}})") +
      Chunk(R"({"type":"anthropic","thinking":{"thinking":" twice"}})") +
      Chunk(R"({"type":"anthropic","thinking":{"signature":"sig-"}})") +
      Chunk(R"({"type":"anthropic","thinking":{"signature":"one"}})") +
      Chunk(R"({"type":"text","content":"Hé <"})") + Chunk(R"({"type":"text","content":"b>"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"toolu_1","name":"read","input":""})") +
      Chunk(R"({"type":"tool_use","input":"{\"path\":"})") +
      Chunk(R"({"type":"tool_use","input":"\"a.txt\",\"z\":1}"})") +
      Chunk(R"({"content_list":[{"tool_use_id":"toolu_2","name":"list"}]})") +
      Chunk(R"({"content_list":[{"input":"{}"}]})") +
      Chunk(R"({},"finish_reason":"tool_calls")",
            R"(,"usage":{"prompt_tokens":100,"completion_tokens":7,"cache_read_input_tokens":60,)"
            R"("cache_write_input_tokens":30})") +
      "data: [DONE]\n";
  const std::string expected = Relay(body, body.size());
  for (std::size_t step = 1; step <= body.size(); ++step) {
    ASSERT_EQ(Relay(body, step), expected) << "step " << step;
  }
  const auto events = testing::ParseEvents(expected);
  EXPECT_THAT(
      Types(events),
      ElementsAre("message_start", "ping", "content_block_start", "content_block_delta",
                  "content_block_delta", "content_block_delta", "content_block_stop",
                  "content_block_start", "content_block_delta", "content_block_delta",
                  "content_block_stop", "content_block_start", "content_block_delta",
                  "content_block_delta", "content_block_stop", "content_block_start",
                  "content_block_delta", "content_block_stop", "message_delta", "message_stop"));
  // The signature goes out once, whole, as its block ends.
  EXPECT_THAT(expected, HasSubstr(R"({"type":"signature_delta","signature":"sig-one"})"));
  json::Object streamed = Accumulate(events);
  json::Object whole = Whole(body);
  streamed.erase("id");
  whole.erase("id");
  EXPECT_EQ(json::Write(json::Value(streamed)), json::Write(json::Value(whole)));
  EXPECT_EQ(json::Write(whole.at("usage")),
            R"({"cache_creation_input_tokens":30,"cache_read_input_tokens":60,)"
            R"("input_tokens":10,"output_tokens":7})");
  EXPECT_EQ(whole.at("stop_reason").as_string(), "tool_use");
  // The model's own key order survives in a whole reply's input.
  EXPECT_THAT(
      ToJson(AnthropicMessage{
          "m", "x", {{AnthropicBlock::Kind::kToolUse, {}, {}, "t", "n", "{\"b\":1}"}}, "", "", {}}),
      HasSubstr(R"("input":{"b":1})"));
}

TEST(MessagesStream, StopReasons) {
  const struct {
    std::string_view finish;
    bool call;
    std::string_view stop_reason;
  } cases[] = {
      {"stop", false, "end_turn"},
      {"", false, "end_turn"},
      {"tool_calls", true, "tool_use"},
      {"length", false, "max_tokens"},
      {"max_tokens", true, "max_tokens"},
      {"content_filter", false, "refusal"},
      {"prohibited_content", false, "refusal"},
  };
  for (const auto& c : cases) {
    std::string body = Chunk(R"({"type":"text","content":"x"})");
    if (c.call) body += Chunk(R"({"type":"tool_use","tool_use_id":"t","name":"f","input":"{}"})");
    body += Chunk("{}", std::string(R"(,"finish_reason":")") + std::string(c.finish) + "\"");
    EXPECT_THAT(Relay(body),
                HasSubstr(std::string(R"("stop_reason":")") + std::string(c.stop_reason) + "\""))
        << c.finish;
    EXPECT_EQ(Whole(body).at("stop_reason").as_string(), c.stop_reason) << c.finish;
  }
}

TEST(MessagesStream, FailureEndsWithAnErrorEventNeverAMessageStop) {
  const std::string body = Chunk(R"({"type":"text","content":"par"})") +
                           "data: {\"error\":{\"message\":\"model overloaded\"}}\n";
  const auto events = testing::ParseEvents(Relay(body, 3));
  EXPECT_THAT(Types(events), ElementsAre("message_start", "ping", "content_block_start",
                                         "content_block_delta", "error"));
  EXPECT_EQ(json::Write(events.back().data.at("error")),
            R"({"message":"Error, please contact admin","type":"api_error"})");

  std::string frames;
  MessagesStreamTranslator translator("m", testing::FixedSources());
  translator.Fail(frames, "Server shutting down: retry the request", "SHUTTING_DOWN");
  EXPECT_THAT(frames, HasSubstr(R"("type":"overloaded_error")"));
}

TEST(MessagesStream, CallsLeftOutWhenTheClientSaidNone) {
  const std::string body =
      Chunk(R"({"type":"text","content":"ok"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t","name":"f","input":"{}"})");
  const std::string frames = Relay(body, 4, 0);
  EXPECT_THAT(frames, Not(HasSubstr("tool_use")));
  EXPECT_THAT(frames, HasSubstr(R"("stop_reason":"end_turn")"));
}

TEST(MessagesStream, OneCallAtATimeKeepsTheFirstCallAndOnlyItsPieces) {
  // The second call's pieces come by its id, and with no id while it is the current call.
  const std::string body =
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"f","input":"{\"a\":1"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","name":"g","input":"{\"x\":"})") +
      Chunk(R"({"type":"tool_use","input":"9}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","input":",\"b\":2}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","input":"ignored"})");
  const auto message = Accumulate(testing::ParseEvents(Relay(body, 5, 1)));
  const auto& content = message.at("content").as_array();
  ASSERT_EQ(content.size(), 1u) << json::Write(message);
  EXPECT_EQ(content[0].at("id").as_string(), "t1");
  EXPECT_EQ(json::Write(content[0].at("input")), R"({"a":1,"b":2})");
  EXPECT_EQ(message.at("stop_reason").as_string(), "tool_use");
}

// OpenAI's indexed calls (the chat completions endpoint): only a call's first piece has its id,
// and pieces of two calls may interleave.
std::string IndexedCall(std::string_view piece) {
  return Chunk(std::string(R"({"tool_calls":[)") + std::string(piece) + "]}", R"(,"id":"r9")");
}

TEST(MessagesStream, InterleavedCallsJoinedByIndexAsTheWholeReplyJoinsThem) {
  const struct {
    std::string_view name;
    std::string body;
    std::string_view second_id;
  } cases[] = {
      {"a second call begins before the first's input is whole",
       IndexedCall(R"({"index":0,"id":"c1","function":{"name":"a","arguments":""}})") +
           IndexedCall(R"({"index":0,"function":{"arguments":"{\"p\":"}})") +
           IndexedCall(R"({"index":1,"id":"c2","function":{"name":"b","arguments":"{\"q\":"}})") +
           IndexedCall(R"({"index":0,"function":{"arguments":"1}"}})") +
           IndexedCall(R"({"index":1,"function":{"arguments":"2}"}})"),
       "c2"},
      {"a new index whose first piece has no id is a call of its own",
       IndexedCall(R"({"index":0,"id":"c1","function":{"name":"a","arguments":"{\"p\":1}"}})") +
           IndexedCall(R"({"index":1,"function":{"name":"b","arguments":"{\"q\":2}"}})"),
       "call_r9_1"},
  };
  for (const auto& c : cases) {
    const std::string body =
        c.body + Chunk("{}", R"(,"finish_reason":"tool_calls")") + "data: [DONE]\n";
    json::Object whole = Whole(body);
    for (const std::size_t step : {std::size_t{3}, body.size()}) {
      json::Object streamed = Accumulate(testing::ParseEvents(Relay(body, step)));
      const auto& content = streamed.at("content").as_array();
      ASSERT_EQ(content.size(), 2u) << c.name << ": " << json::Write(streamed);
      EXPECT_EQ(json::Write(content[0].at("input")), R"({"p":1})") << c.name;
      EXPECT_EQ(json::Write(content[1].at("input")), R"({"q":2})") << c.name;
      EXPECT_EQ(content[1].at("id").as_string(), c.second_id) << c.name;
      streamed.erase("id");
      whole.erase("id");
      EXPECT_EQ(json::Write(json::Value(streamed)), json::Write(json::Value(whole))) << c.name;
    }
  }
}

TEST(MessagesStream, ThinkingDisplayOmittedKeepsTheSignatureAlone) {
  // Claude 5 on inference:complete: "anthropic" deltas, several thinking and signature pieces.
  const std::string body = Chunk(R"({"type":"anthropic","thinking":{"thinking":"Plan "}})") +
                           Chunk(R"({"type":"anthropic","thinking":{"signature":"EqQB"}})") +
                           Chunk(R"({"type":"anthropic","thinking":{"thinking":"more"}})") +
                           Chunk(R"({"type":"anthropic","thinking":{"signature":"Zm9v"}})") +
                           Chunk(R"({"type":"text","content":"Done."})") + "data: [DONE]\n";
  for (const bool omitted : {false, true}) {
    testing::next_unique_number = 1;
    MessagesStreamTranslator translator("claude-sonnet-5", testing::FixedSources(),
                                        {.thinking_omitted = omitted});
    const std::string frames = testing::Relay(translator, body, 5, "x").first;
    const auto message = Accumulate(testing::ParseEvents(frames));
    const auto& content = message.at("content").as_array();
    ASSERT_EQ(content.size(), 2u) << frames;
    EXPECT_EQ(content[0].at("thinking").as_string(), omitted ? "" : "Plan more");
    EXPECT_EQ(content[0].at("signature").as_string(), "EqQBZm9v");
    EXPECT_EQ(frames.find("thinking_delta") == std::string::npos, omitted);

    UpstreamReplyCollector collector;
    collector.Feed(body);
    Diagnostics diagnostics;
    const auto whole = AnthropicMessageFrom(*collector.Finish(), "m", testing::FixedSources(),
                                            diagnostics, omitted);
    EXPECT_EQ(whole.content[0].text, omitted ? "" : "Plan more");
    EXPECT_EQ(whole.content[0].signature, "EqQBZm9v");
  }
  // Thinking text without a signature (the chat completions endpoint's), displayed omitted: no
  // block at all, rather than one a client would send back empty.
  const std::string unsigned_body =
      Chunk(R"({"reasoning_content":"Plan"})") + Chunk(R"({"content":"Done."})") + "data: [DONE]\n";
  MessagesStreamTranslator translator("m", testing::FixedSources(), {.thinking_omitted = true});
  const auto message =
      Accumulate(testing::ParseEvents(testing::Relay(translator, unsigned_body, 4, "x").first));
  ASSERT_EQ(message.at("content").as_array().size(), 1u) << json::Write(message);
  EXPECT_EQ(message.at("content").as_array()[0].at("type").as_string(), "text");
}

TEST(MessagesStream, TextHeldForAStopSequenceGoesBeforeALaterToolUse) {
  // "E" could begin "END": it is held back, and released when the tool use begins, in the text
  // block before it.
  const std::string body =
      Chunk(R"({"type":"text","content":"Hello E"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"f","input":"{}"})") +
      Chunk(R"({"type":"text","content":"after END cut"})") + "data: [DONE]\n";
  for (const std::size_t step : {std::size_t{4}, body.size()}) {
    testing::next_unique_number = 1;
    MessagesStreamTranslator translator("claude-opus-4-5", testing::FixedSources(),
                                        {.stop_sequences = {"END"}});
    const auto message =
        Accumulate(testing::ParseEvents(testing::Relay(translator, body, step, "x").first));
    const auto& content = message.at("content").as_array();
    ASSERT_EQ(content.size(), 3u) << json::Write(message);
    EXPECT_EQ(content[0].at("text").as_string(), "Hello E");
    EXPECT_EQ(content[1].at("type").as_string(), "tool_use");
    EXPECT_EQ(content[2].at("text").as_string(), "after ");
    EXPECT_EQ(message.at("stop_reason").as_string(), "stop_sequence");
  }
}

TEST(MessagesStream, ToolInputIsAnObjectOrEmpty) {
  const struct {
    std::string_view arguments;
    std::string_view input;
    bool noted;
  } cases[] = {
      {"", "{}", false},
      {" \n", "{}", false},
      {R"({"z":1,"a":[12345678901234567890]})", R"({"z":1,"a":[12345678901234567890]})", false},
      {"[1]", "{}", true},
      {R"({"a":)", "{}", true},
  };
  for (const auto& c : cases) {
    Diagnostics diagnostics;
    EXPECT_EQ(ToolInputJson(c.arguments, diagnostics), c.input) << c.arguments;
    EXPECT_EQ(diagnostics.size(), c.noted ? 1u : 0u) << c.arguments;
  }
}

}  // namespace
}  // namespace gw
