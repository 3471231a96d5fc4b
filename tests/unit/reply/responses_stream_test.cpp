#include "reply/responses_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "support/fixed_sources.h"
#include "support/relay.h"

namespace gw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Event {
  std::string type;
  json::Value data;
};

std::vector<Event> Parse(const std::string& frames) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < frames.size()) {
    const auto end = frames.find("\n\n", at);
    const std::string block = frames.substr(at, end - at);
    at = end + 2;
    const auto newline = block.find('\n');
    EXPECT_EQ(block.substr(0, 7), "event: ");
    EXPECT_EQ(block.substr(newline + 1, 6), "data: ");
    auto data = json::Parse(block.substr(newline + 7));
    EXPECT_TRUE(data) << block;
    events.push_back({block.substr(7, newline - 7), data ? *data : json::Value{}});
  }
  return events;
}

std::string Chunk(std::string_view delta, std::string_view extra = "") {
  return std::string(R"(data: {"choices":[{"delta":)") + std::string(delta) + "}]" +
         std::string(extra) + "}\n";
}

// Ids are numbered from 1 for each reply: resp_1, rs_reasoning_2, msg_message_3, then the calls.
std::string Relay(std::string_view body, std::size_t step = 5) {
  testing::next_unique_number = 1;
  ResponsesStreamTranslator translator("gpt-5", testing::FixedSources());
  return testing::Relay(translator, body, step, "server_error").first;
}

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) {
    types.push_back(event.type);
    EXPECT_EQ(event.data.at("type").as_string(), event.type);
  }
  return types;
}

void ExpectNumbered(const std::vector<Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].data.at("sequence_number").to_number<std::int64_t>(),
              static_cast<std::int64_t>(i));
  }
}

TEST(ResponsesStream, EmptyStreamHasTenEvents) {
  const std::string frames = Relay("data: [DONE]\n");
  const auto events = Parse(frames);
  EXPECT_THAT(
      Types(events),
      ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                  "response.output_item.done", "response.output_item.added",
                  "response.content_part.added", "response.output_text.done",
                  "response.content_part.done", "response.output_item.done", "response.completed"));
  ExpectNumbered(events);
  // Exact envelopes of the fixed events.
  const std::string& pinned = frames;
  EXPECT_THAT(
      pinned,
      HasSubstr("event: response.output_item.added\ndata: "
                "{\"item\":{\"id\":\"msg_message_3\",\"type\":\"message\",\"role\":\"assistant\","
                "\"status\":\"in_progress\",\"content\":[]},\"output_index\":1,\"sequence_number\":"
                "4,\"type\":\"response.output_item.added\"}\n\n"
                "event: response.content_part.added\ndata: "
                "{\"content_index\":0,\"item_id\":\"msg_message_3\",\"output_index\":1,"
                "\"part\":{\"type\":\"output_text\",\"text\":\"\"},\"sequence_number\":5,\"type\":"
                "\"response.content_part.added\"}\n\n"
                "event: response.output_text.done\ndata: "
                "{\"content_index\":0,\"item_id\":\"msg_message_3\",\"logprobs\":[],"
                "\"output_index\":1,\"sequence_number\":6,\"text\":\"\",\"type\":\"response.output_"
                "text.done\"}\n\n"));
  const auto& completed = events.back().data.at("response").as_object();
  EXPECT_EQ(completed.at("status"), "completed");
  EXPECT_EQ(completed.at("service_tier"), "default");
  EXPECT_EQ(
      json::Write(completed.at("usage")),
      R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})");
  EXPECT_EQ(events[0].data.at("response").at("service_tier"), "auto");
  EXPECT_FALSE(events[0].data.at("response").as_object().contains("usage"));
}

TEST(ResponsesStream, TextAndTwoToolCalls) {
  const std::string body =
      Chunk(R"({"type":"text","text":"a<b","content":"ignored"})", R"(,"usage":{})") +
      Chunk(R"({"type":"text","text":"","content":"not read"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"shell","input":""})") +
      Chunk(R"({"type":"tool_use","input":"{\"cmd\":"})") +
      Chunk(R"({"type":"tool_use","input":"\"ls\"}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","name":"apply_patch","input":""})") +
      Chunk(R"({})", R"(,"usage":{"prompt_tokens":5,"completion_tokens":3.9,"total_tokens":8})") +
      "data: [DONE]\n";
  const std::string frames = Relay(body, 3);
  EXPECT_THAT(frames, HasSubstr(R"("delta":"a\u003cb")"));
  const auto events = Parse(frames);
  ExpectNumbered(events);
  ASSERT_EQ(events.size(), 15u);  // 9 + D + 2T with D = 1, T = 2
  EXPECT_EQ(events[6].type, "response.output_text.delta");
  EXPECT_EQ(events[6].data.at("obfuscation").as_string().size(), 16u);
  // Each call: added (empty arguments) then done, in output index order.
  const std::pair<std::size_t, const char*> items[] = {
      {7, R"({"arguments":"","call_id":"call_4","name":"shell","type":"function_call"})"},
      {8,
       R"({"arguments":"{\"cmd\":\"ls\"}","call_id":"call_4","name":"shell","type":"function_call"})"},
      {9, R"({"arguments":"","call_id":"call_5","name":"apply_patch","type":"function_call"})"},
      {10, R"({"arguments":"{}","call_id":"call_5","name":"apply_patch","type":"function_call"})"},
  };
  for (const auto& [index, item] : items) {
    EXPECT_EQ(json::Write(events[index].data.at("item")), item) << index;
    EXPECT_EQ(events[index].data.at("output_index").to_number<int>(), index < 9 ? 2 : 3);
  }
  EXPECT_NE(events[7].data.at("item").at("call_id"), events[9].data.at("item").at("call_id"));
  const auto& completed = events.back().data.at("response");
  const auto& output = completed.at("output").as_array();
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[1].at("content").at(0).at("text"), "a<b");
  EXPECT_EQ(output[3].at("name"), "apply_patch");
  EXPECT_EQ(completed.at("usage").at("output_tokens").to_number<int>(), 3);
}

TEST(ResponsesStream, TextDeltaEventsAreWrittenExactly) {
  const std::string frames = Relay(Chunk(R"({"type":"text","text":"say \"hi\"\n</b>\u2028"})") +
                                   Chunk(R"({"type":"text","text":"é"})") + "data: [DONE]\n");
  std::vector<std::string> deltas;
  for (std::size_t at = frames.find("event: response.output_text.delta"); at != std::string::npos;
       at = frames.find("event: response.output_text.delta", at + 1)) {
    deltas.push_back(frames.substr(at, frames.find("\n\n", at) + 2 - at));
  }
  const std::string message_id = Parse(frames)[6].data.at("item_id").as_string().c_str();
  const auto expected = [&](std::string_view text, int sequence) {
    return "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":" +
           std::string(text) + ",\"item_id\":\"" + message_id +
           "\",\"logprobs\":[],\"obfuscation\":\"padpadpadpadpadp\",\"output_index\":1,\"sequence_"
           "number\":" +
           std::to_string(sequence) + ",\"type\":\"response.output_text.delta\"}\n\n";
  };
  EXPECT_THAT(deltas, ElementsAre(expected(R"("say \"hi\"\n\u003c/b\u003e\u2028")", 6),
                                  expected(R"("é")", 7)));
}

TEST(ResponsesStream, FailureEndsWithResponseFailed) {
  const std::string frames =
      Relay(Chunk(R"({"text":"partial"})",
                  R"(,"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3})") +
            "event: error\ndata: {\"message\":\"boom\"}\n");
  const auto events = Parse(frames);
  ExpectNumbered(events);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.back().type, "response.failed");
  const auto& response = events.back().data.at("response");
  EXPECT_EQ(response.at("status"), "failed");
  EXPECT_EQ(json::Write(response.at("error")),
            R"({"code":"server_error","message":"Error, please contact admin"})");
  EXPECT_EQ(response.at("output").at(1).at("status"), "incomplete");
  EXPECT_EQ(response.at("output").at(1).at("content").at(0).at("text"), "partial");
  EXPECT_EQ(response.at("usage").at("total_tokens").to_number<int>(), 3);
}

Result<Response> Collect(std::string_view body) {
  UpstreamReplyCollector collector;
  collector.Feed(body);
  auto reply = collector.Finish();
  if (!reply) return Failure{reply.error()};
  return ResponseFrom(*reply, "gpt-5", testing::FixedSources());
}

TEST(ResponseFrom, BothUpstreamForms) {
  testing::next_unique_number = 1;
  auto from_document = Collect(
      R"({"choices":[{"message":{"content":"Sunny","tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(from_document) << from_document.error();
  const std::string text = ToJson(*from_document);
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("output":[{"id":"rs_reasoning_2","type":"reasoning"},{"id":"msg_message_3","type":"message",)"
          R"("role":"assistant","status":"completed","content":[{"type":"output_text","text":"Sunny"}]},)"
          R"({"arguments":"{}","call_id":"call_4","name":"f","type":"function_call"}])"));
  EXPECT_THAT(text, HasSubstr(R"({"id":"resp_1","object":"response","created_at":1797000000,)"));
  EXPECT_THAT(text, HasSubstr(R"("usage":{"input_tokens":1,)"));

  auto from_stream =
      Collect(Chunk(R"({"text":"Hi"})") +
              Chunk(R"({"type":"tool_use","tool_use_id":"t","name":"g","input":{"a":1}})"));
  ASSERT_TRUE(from_stream);
  EXPECT_THAT(ToJson(*from_stream), HasSubstr(R"("text":"Hi"}]},{"arguments":"{\"a\":1}")"));

  EXPECT_FALSE(Collect(R"({"choices":)"));
}

}  // namespace
}  // namespace gw
