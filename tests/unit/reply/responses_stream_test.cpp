#include "reply/responses_stream.h"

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

Result<Response> Collect(std::string_view body);

// Ids are numbered from 1 for each reply: resp_1, rs_reasoning_2, then each item as it begins.
std::string Relay(std::string_view body, std::size_t step = 5, const ResponseEcho* echo = nullptr,
                  std::span<const NamespacedFunction> namespaced = {}) {
  testing::next_unique_number = 1;
  ResponsesStreamTranslator translator("gpt-5", echo, namespaced, testing::FixedSources());
  return testing::Relay(translator, body, step, "server_error").first;
}

void ExpectNumbered(const std::vector<Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].data.at("sequence_number").to_number<std::int64_t>(),
              static_cast<std::int64_t>(i));
  }
}

// Every event that carries an item shows it as the completed response lists it, the fields clients
// require included; an item's id and output index stay the same in all its events.
void ExpectItemsConsistent(const std::vector<Event>& events) {
  const auto& output = events.back().data.at("response").at("output").as_array();
  for (const auto& event : events) {
    const auto& data = event.data.as_object();
    if (const auto* item = data.if_contains("item")) {
      const auto index = data.at("output_index").to_number<std::size_t>();
      ASSERT_LT(index, output.size()) << event.type;
      EXPECT_EQ(item->at("id"), output[index].at("id")) << event.type;
      const auto& type = item->at("type").as_string();
      if (type == "reasoning" && event.type == "response.output_item.added") {
        EXPECT_TRUE(item->at("summary").as_array().empty());
      }
      if (type == "function_call") {
        EXPECT_EQ(item->at("call_id"), output[index].at("call_id"));
        EXPECT_EQ(item->at("status"),
                  event.type == "response.output_item.added" ? "in_progress" : "completed");
      }
      if (event.type == "response.output_item.done") {
        EXPECT_EQ(*item, output[index]);
      }
    }
    if (const auto* item_id = data.if_contains("item_id")) {
      const auto index = data.at("output_index").to_number<std::size_t>();
      EXPECT_EQ(*item_id, output[index].at("id")) << event.type;
    }
  }
  for (const auto& item : output) {
    if (item.at("type") == "message") {
      EXPECT_TRUE(item.at("content").at(0).at("annotations").as_array().empty());
    }
  }
}

TEST(ResponsesStream, EmptyReplyHasNoMessageItem) {
  const std::string frames = Relay("data: [DONE]\n");
  const auto events = testing::ParseEvents(frames);
  EXPECT_THAT(Types(events),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.output_item.done", "response.completed"));
  ExpectNumbered(events);
  EXPECT_THAT(frames, HasSubstr("event: response.output_item.added\ndata: "
                                "{\"item\":{\"id\":\"rs_reasoning_2\",\"type\":\"reasoning\","
                                "\"summary\":[]},\"output_index\":0,\"sequence_number\":2,"
                                "\"type\":\"response.output_item.added\"}\n\n"));
  const auto& completed = events.back().data.at("response").as_object();
  EXPECT_EQ(completed.at("status"), "completed");
  EXPECT_EQ(completed.at("service_tier"), "default");
  EXPECT_EQ(completed.at("output").as_array().size(), 1u);
  EXPECT_EQ(
      json::Write(completed.at("usage")),
      R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})");
  EXPECT_EQ(events[0].data.at("response").at("service_tier"), "auto");
  EXPECT_FALSE(events[0].data.at("response").as_object().contains("usage"));
}

TEST(ResponsesStream, TextThenCallsWithArgumentEvents) {
  const std::string body =
      Chunk(R"({"type":"text","text":"a<b","content":"ignored"})", R"(,"usage":{})") +
      Chunk(R"({"type":"text","text":"","content":"not read"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"shell","input":""})") +
      Chunk(R"({"type":"tool_use","input":"{\"cmd\":"})") +
      Chunk(R"({"type":"tool_use","input":"\"ls\"}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","name":"apply_patch","input":""})") +
      Chunk(R"({})", R"(,"usage":{"prompt_tokens":5,"completion_tokens":3.9,"total_tokens":8})") +
      "data: [DONE]\n";
  for (const std::size_t step : {1, 3, 64}) {
    const std::string frames = Relay(body, step);
    const auto events = testing::ParseEvents(frames);
    ExpectNumbered(events);
    ExpectItemsConsistent(events);
    EXPECT_THAT(Types(events),
                ElementsAre("response.created", "response.in_progress",
                            "response.output_item.added", "response.output_item.done",
                            // the message
                            "response.output_item.added", "response.content_part.added",
                            "response.output_text.delta", "response.output_text.done",
                            "response.content_part.done", "response.output_item.done",
                            // the first call
                            "response.output_item.added", "response.function_call_arguments.delta",
                            "response.function_call_arguments.delta",
                            "response.function_call_arguments.done", "response.output_item.done",
                            // the second, without arguments
                            "response.output_item.added", "response.function_call_arguments.done",
                            "response.output_item.done", "response.completed"));
    EXPECT_THAT(frames, HasSubstr(R"("delta":"a\u003cb")"));
    // Exact frames of the first call.
    EXPECT_THAT(
        frames,
        HasSubstr(
            "event: response.output_item.added\ndata: {\"item\":{\"id\":\"fc_4\",\"type\":"
            "\"function_call\",\"status\":\"in_progress\",\"arguments\":\"\",\"call_id\":"
            "\"call_5\",\"name\":\"shell\"},\"output_index\":2,\"sequence_number\":10,\"type\":"
            "\"response.output_item.added\"}\n\n"
            "event: response.function_call_arguments.delta\ndata: {\"delta\":\"{\\\"cmd\\\":\","
            "\"item_id\":\"fc_4\",\"output_index\":2,\"sequence_number\":11,\"type\":"
            "\"response.function_call_arguments.delta\"}\n\n"
            "event: response.function_call_arguments.delta\ndata: {\"delta\":\"\\\"ls\\\"}\","
            "\"item_id\":\"fc_4\",\"output_index\":2,\"sequence_number\":12,\"type\":"
            "\"response.function_call_arguments.delta\"}\n\n"
            "event: response.function_call_arguments.done\ndata: {\"arguments\":\"{\\\"cmd\\\":"
            "\\\"ls\\\"}\",\"item_id\":\"fc_4\",\"name\":\"shell\",\"output_index\":2,"
            "\"sequence_number\":13,\"type\":\"response.function_call_arguments.done\"}\n\n"
            "event: response.output_item.done\ndata: {\"item\":{\"id\":\"fc_4\",\"type\":"
            "\"function_call\",\"status\":\"completed\",\"arguments\":\"{\\\"cmd\\\":\\\"ls\\\"}"
            "\",\"call_id\":\"call_5\",\"name\":\"shell\"},\"output_index\":2,\"sequence_number\":"
            "14,\"type\":\"response.output_item.done\"}\n\n"));
    const auto& completed = events.back().data.at("response");
    const auto& output = completed.at("output").as_array();
    ASSERT_EQ(output.size(), 4u);
    EXPECT_EQ(output[1].at("content").at(0).at("text"), "a<b");
    EXPECT_EQ(output[3].at("name"), "apply_patch");
    EXPECT_EQ(output[3].at("arguments"), "{}");
    EXPECT_EQ(completed.at("usage").at("output_tokens").to_number<int>(), 3);
  }
}

TEST(ResponsesStream, LateArgumentPiecesNeverChangeADoneItem) {
  // A piece for a call whose item is done is left out everywhere; a piece naming an id never
  // opened belongs to the call being written.
  const std::string body =
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"a","input":"{\"a\":1}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","name":"b","input":""})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","input":"A1"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"unknown","input":"{\"b\":2}"})") +
      "data: [DONE]\n";
  for (const std::size_t step : {1, 7}) {
    const auto events = testing::ParseEvents(Relay(body, step));
    ExpectItemsConsistent(events);
    const auto& output = events.back().data.at("response").at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[1].at("arguments"), R"({"a":1})");
    EXPECT_EQ(output[2].at("arguments"), R"({"b":2})");
  }
}

TEST(ResponsesStream, InterleavedIndexedCallsKeepEveryPiece) {
  // The chat completions endpoint's calls: the second begins before the first's arguments are
  // whole and has no id of its own; every piece reaches its own call.
  const auto call = [](std::string_view piece) {
    return Chunk(std::string(R"({"tool_calls":[)") + std::string(piece) + "]}");
  };
  const std::string body =
      call(R"({"index":0,"id":"c1","function":{"name":"a","arguments":"{\"p\":"}})") +
      call(R"({"index":1,"function":{"name":"b","arguments":"{\"q\":"}})") +
      call(R"({"index":0,"function":{"arguments":"1}"}})") +
      call(R"({"index":1,"function":{"arguments":"2}"}})") + "data: [DONE]\n";
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, body.size()}) {
    const auto events = testing::ParseEvents(Relay(body, step));
    ExpectItemsConsistent(events);
    const auto& output = events.back().data.at("response").at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[1].at("name"), "a");
    EXPECT_EQ(output[1].at("arguments"), R"({"p":1})");
    EXPECT_EQ(output[2].at("name"), "b");
    EXPECT_EQ(output[2].at("arguments"), R"({"q":2})");
  }
}

TEST(ResponsesStream, ACutAnswerEndsIncomplete) {
  for (const auto& [finish, reason] : std::vector<std::pair<std::string, std::string>>{
           {"length", "max_output_tokens"}, {"content_filter", "content_filter"}}) {
    const std::string body = Chunk(R"({"type":"text","text":"Half an ans"})") +
                             Chunk("{}", R"(,"finish_reason":")" + finish + "\"") +
                             "data: [DONE]\n";
    const auto events = testing::ParseEvents(Relay(body, 3));
    ExpectItemsConsistent(events);
    EXPECT_EQ(events.back().type, "response.incomplete");
    const auto& response = events.back().data.at("response");
    EXPECT_EQ(response.at("status"), "incomplete");
    EXPECT_EQ(response.at("incomplete_details").at("reason").as_string(), reason);
    EXPECT_EQ(response.at("output").at(1).at("status"), "incomplete");
    // The same reply whole.
    const auto whole = Collect(
        R"({"choices":[{"message":{"content":"Half an ans"},"finish_reason":")" + finish + "\"}]}");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Status, "incomplete");
    EXPECT_EQ(whole->IncompleteReason, reason);
    EXPECT_EQ((*whole->Output)[1].Status, "incomplete");
  }
  // A full answer stays completed, its finish reason where the API reference puts it.
  const auto full = Collect(R"({"finish_reason":"stop","choices":[{"message":{"content":"A"}}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Status, "completed");
}

TEST(ResponsesStream, ReasoningSummaryBeforeTheMessage) {
  const std::string claude =
      Chunk(R"({"type":"anthropic","thinking":{"thinking":"Weigh <a>"}})") +
      Chunk(R"({"type":"anthropic","thinking":{"thinking":" and b."}})") +
      Chunk(R"({"type":"anthropic","thinking":{"signature":"c2ln"}})") +
      Chunk(R"({"type":"text","text":"B."})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"f","input":"{}"})") + "data: [DONE]\n";
  std::string openai = claude;
  for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"("anthropic","thinking":{"thinking")", R"("openai","reasoning":{"summary")"},
           {R"("anthropic","thinking":{"signature")",
            R"("openai","reasoning":{"encrypted_content")"}}) {
    for (auto at = openai.find(from); at != std::string::npos; at = openai.find(from, at)) {
      openai.replace(at, from.size(), to);
    }
  }
  const std::string expected = Relay(claude, claude.size());
  for (const std::string& body : {claude, openai}) {
    for (std::size_t step = 1; step <= body.size(); ++step) {
      ASSERT_EQ(Relay(body, step), expected) << "step " << step;
    }
  }
  const auto events = testing::ParseEvents(expected);
  ExpectNumbered(events);
  ExpectItemsConsistent(events);
  EXPECT_THAT(
      Types(events),
      ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                  "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                  "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
                  "response.reasoning_summary_part.done", "response.output_item.done",
                  "response.output_item.added", "response.content_part.added",
                  "response.output_text.delta", "response.output_text.done",
                  "response.content_part.done", "response.output_item.done",
                  "response.output_item.added", "response.function_call_arguments.delta",
                  "response.function_call_arguments.done", "response.output_item.done",
                  "response.completed"));
  EXPECT_THAT(expected,
              HasSubstr("event: response.reasoning_summary_part.added\ndata: {\"item_id\":"
                        "\"rs_reasoning_2\",\"output_index\":0,\"part\":{\"type\":\"summary_"
                        "text\",\"text\":\"\"},\"sequence_number\":3,\"summary_index\":0,"
                        "\"type\":\"response.reasoning_summary_part.added\"}\n\n"
                        "event: response.reasoning_summary_text.delta\ndata: {\"delta\":\"Weigh "
                        "\\u003ca\\u003e\",\"item_id\":\"rs_reasoning_2\",\"output_index\":0,"
                        "\"sequence_number\":4,\"summary_index\":0,\"type\":\"response."
                        "reasoning_summary_text.delta\"}\n\n"));
  EXPECT_THAT(expected,
              HasSubstr("event: response.output_item.done\ndata: {\"item\":{\"id\":"
                        "\"rs_reasoning_2\",\"type\":\"reasoning\",\"summary\":[{\"type\":"
                        "\"summary_text\",\"text\":\"Weigh \\u003ca\\u003e and b.\"}],"
                        "\"encrypted_content\":\"c2ln\"},\"output_index\":0,"));

  // The same reply, not streamed, in either upstream form.
  for (
      const std::string& body :
      {claude,
       std::string(
           R"({"choices":[{"message":{"content":"B.","content_list":[{"type":"anthropic","thinking":{"thinking":"Weigh <a> and b.","signature":"c2ln"}}]}}]})")}) {
    auto whole = Collect(body);
    ASSERT_TRUE(whole);
    EXPECT_THAT(
        ToJson(*whole),
        HasSubstr(
            R"("summary":[{"type":"summary_text","text":"Weigh \u003ca\u003e and b."}],"encrypted_content":"c2ln"})"));
  }
}

TEST(ResponsesStream, TextAfterACallIsANewMessage) {
  const auto events = testing::ParseEvents(
      Relay(Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"f","input":{"a":1}})") +
            Chunk(R"({"type":"text","text":"done"})") + "data: [DONE]\n"));
  ExpectNumbered(events);
  ExpectItemsConsistent(events);
  const auto& output = events.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[1].at("arguments"), R"({"a":1})");
  EXPECT_EQ(output[2].at("type"), "message");
  EXPECT_EQ(output[2].at("content").at(0).at("text"), "done");
}

TEST(ResponsesStream, NamespacedCallsComeBackInTheirNamespace) {
  const NamespacedFunction goals[] = {{"goals__get_goal", "goals", "get_goal"}};
  const std::string body =
      Chunk(R"({"type":"tool_use","tool_use_id":"t1","name":"goals__get_goal","input":"{}"})") +
      Chunk(R"({"type":"tool_use","tool_use_id":"t2","name":"shell","input":"{}"})") +
      "data: [DONE]\n";
  const auto events = testing::ParseEvents(Relay(body, 7, nullptr, goals));
  ExpectItemsConsistent(events);
  const auto& output = events.back().data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[1].at("name"), "get_goal");
  EXPECT_EQ(output[1].at("namespace"), "goals");
  EXPECT_EQ(output[2].at("name"), "shell");
  EXPECT_FALSE(output[2].as_object().contains("namespace"));

  UpstreamReplyCollector collector;
  collector.Feed(body);
  auto reply = collector.Finish();
  ASSERT_TRUE(reply);
  const std::string whole =
      ToJson(ResponseFrom(*reply, "gpt-5", nullptr, goals, testing::FixedSources()));
  EXPECT_THAT(whole, HasSubstr(R"("name":"get_goal","namespace":"goals"})"));
}

TEST(ResponsesStream, TextDeltaEventsAreWrittenExactly) {
  const std::string frames = Relay(Chunk(R"({"type":"text","text":"say \"hi\"\n</b>\u2028"})") +
                                   Chunk(R"({"type":"text","text":"é"})") + "data: [DONE]\n");
  std::vector<std::string> deltas;
  for (std::size_t at = frames.find("event: response.output_text.delta"); at != std::string::npos;
       at = frames.find("event: response.output_text.delta", at + 1)) {
    deltas.push_back(frames.substr(at, frames.find("\n\n", at) + 2 - at));
  }
  const auto expected = [&](std::string_view text, int sequence) {
    return "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":" +
           std::string(text) +
           ",\"item_id\":\"msg_message_3\",\"logprobs\":[],\"obfuscation\":\"padpadpadpadpadp\","
           "\"output_index\":1,\"sequence_number\":" +
           std::to_string(sequence) + ",\"type\":\"response.output_text.delta\"}\n\n";
  };
  EXPECT_THAT(deltas, ElementsAre(expected(R"("say \"hi\"\n\u003c/b\u003e\u2028")", 6),
                                  expected(R"("é")", 7)));
}

TEST(ResponsesStream, RepeatsTheRequest) {
  auto request = ReadResponseRequest(
      R"({"input":"x","temperature":0.25,"instructions":"Be brief.","tool_choice":"required"})");
  ASSERT_TRUE(request);
  const auto events = testing::ParseEvents(Relay("data: [DONE]\n", 5, &request->Echo));
  for (const auto& event : {events.front(), events.back()}) {
    const auto& response = event.data.at("response");
    EXPECT_EQ(response.at("temperature").to_number<double>(), 0.25);
    EXPECT_EQ(response.at("instructions"), "Be brief.");
    EXPECT_EQ(response.at("tool_choice"), "required");
    EXPECT_EQ(response.at("top_p").to_number<int>(), 1);
  }
}

TEST(ResponsesStream, FailureEndsWithResponseFailed) {
  const std::string frames =
      Relay(Chunk(R"({"text":"partial"})",
                  R"(,"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3})") +
            "event: error\ndata: {\"message\":\"boom\"}\n");
  const auto events = testing::ParseEvents(frames);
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
  return ResponseFrom(*reply, "gpt-5", nullptr, {}, testing::FixedSources());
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
          R"("output":[{"id":"rs_reasoning_2","type":"reasoning","summary":[]},{"id":"msg_message_3","type":"message",)"
          R"("role":"assistant","status":"completed","content":[{"type":"output_text","text":"Sunny","annotations":[]}]},)"
          R"({"id":"fc_4","type":"function_call","status":"completed","arguments":"{}","call_id":"call_5","name":"f"}])"));
  EXPECT_THAT(text, HasSubstr(R"({"id":"resp_1","object":"response","created_at":1797000000,)"));
  EXPECT_THAT(text, HasSubstr(R"("usage":{"input_tokens":1,)"));

  testing::next_unique_number = 1;
  auto only_call =
      Collect(Chunk(R"({"type":"tool_use","tool_use_id":"t","name":"g","input":{"a":1}})"));
  ASSERT_TRUE(only_call);
  EXPECT_THAT(
      ToJson(*only_call),
      HasSubstr(
          R"("output":[{"id":"rs_reasoning_2","type":"reasoning","summary":[]},)"
          R"({"id":"fc_3","type":"function_call","status":"completed","arguments":"{\"a\":1}","call_id":"call_4","name":"g"}])"));

  EXPECT_FALSE(Collect(R"({"choices":)"));
}

}  // namespace
}  // namespace gw
