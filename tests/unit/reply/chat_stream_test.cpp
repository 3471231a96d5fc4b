#include "reply/chat_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/json_read.h"
#include "support/fixed_sources.h"
#include "support/relay.h"

namespace gw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Feeds the body split at every `step` bytes, then ends it; returns the frames and the outcome.
std::pair<std::string, StreamOutcome> Relay(std::string_view body, bool tools,
                                            std::size_t step = 1) {
  ChatStreamTranslator translator(tools, "gpt-5", testing::FixedSources());
  auto [frames, outcome] = testing::Relay(translator, body, step, "STREAM_ERROR");
  return {std::move(frames), outcome};
}

constexpr const char* kClose =
    R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1797000000,"id":"chatcmpl-1797000000123","model":"gpt-5","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kEnd = "data: [DONE]\n\n";

std::string Frame(std::string_view delta, std::string_view finish = "null",
                  std::string_view usage = "") {
  std::string frame =
      std::string("data: {\"choices\":[{\"delta\":") + std::string(delta) +
      ",\"finish_reason\":" + std::string(finish) +
      R"(,"index":0}],"created":7,"id":"u1","model":"gpt-5","object":"chat.completion.chunk")";
  if (!usage.empty()) frame += ",\"usage\":" + std::string(usage);
  return frame + "}\n\n";
}

std::string Upstream(std::string_view delta, std::string_view extra = "") {
  return std::string(
             R"(data: {"id":"u1","created":7,"model":"claude-sonnet-4-5","choices":[{"delta":)") +
         std::string(delta) + "}]" + std::string(extra) + "}\n\n";
}

TEST(ChatStreamRelay, TextThenUsageThenDone) {
  const std::string body =
      Upstream(
          R"({"type":"text","content":"Hi <b>","content_list":[{"type":"text","text":"Hi"}],"text":"Hi"})",
          R"(,"usage":{})") +
      "event: message\n" + Upstream(R"({"type":"text","content":" there"})") +
      Upstream("{}", R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})") +
      "data: [DONE]\n\ndata: {\"never\":\"read\"}\n";
  const std::string expected =
      Frame(R"({"content":"Hi \u003cb\u003e","role":"assistant"})") +
      Frame(R"({"content":" there"})") +
      Frame("{}", "\"stop\"", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})") +
      kEnd;
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, body.size()}) {
    const auto [frames, outcome] = Relay(body, false, step);
    EXPECT_EQ(outcome, StreamOutcome::kEnded);
    EXPECT_EQ(frames, expected) << "step " << step;
  }
}

TEST(ChatStreamRelay, UsageChunkWhenAskedFor) {
  // stream_options.include_usage: OpenAI's last chunk, no choices and the usage; the finish chunk
  // keeps its own usage. Not asked for: no such chunk.
  const std::string body =
      Upstream(R"({"content":"Hi"})") +
      Upstream("{}", R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})");
  ChatStreamTranslator asked(false, "gpt-5", testing::FixedSources(), kAnyToolCalls, true);
  const std::string frames = testing::Relay(asked, body, 4, "STREAM_ERROR").first;
  EXPECT_EQ(
      frames,
      Frame(R"({"content":"Hi","role":"assistant"})") +
          Frame("{}", "\"stop\"", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})") +
          R"(data: {"choices":[],"created":1797000000,"id":"u1","model":"gpt-5","object":"chat.completion.chunk","usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
          "\n\n" +
          kEnd);
  EXPECT_THAT(Relay(body, false).first, Not(HasSubstr(R"("choices":[])")));
}

std::string Aggregate(std::string_view body, bool tools, std::size_t step = 3);

// Recorded shapes of the upstream's reasoning deltas: Claude's thinking with its signature, and an
// OpenAI model's summary with its encrypted content.
std::string ClaudeThinking() {
  return Upstream(R"({"type":"anthropic","thinking":{"thinking":"Weigh <a>"}})") +
         Upstream(R"({"type":"anthropic","thinking":{"thinking":" and b."}})") +
         Upstream(R"({"type":"anthropic","thinking":{"signature":"c2lnbmF0dXJl"}})") +
         Upstream(R"({"type":"text","content":"B.","text":"B."})");
}
std::string OpenAIReasoning() {
  return Upstream(R"({"type":"openai","reasoning":{"summary":"Weigh <a>"}})") +
         Upstream(R"({"type":"openai","reasoning":{"summary":" and b."}})") +
         Upstream(R"({"type":"openai","reasoning":{"encrypted_content":"gAAAA=="}})") +
         Upstream(R"({"type":"text","content":"B.","text":"B."})");
}

TEST(ChatStreamRelay, ReasoningAsReasoningContent) {
  const std::string expected =
      Frame(R"({"reasoning_content":"Weigh \u003ca\u003e","role":"assistant"})") +
      Frame(R"({"reasoning_content":" and b."})") + Frame(R"({"content":"B."})") + kClose + kEnd;
  for (const std::string& body : {ClaudeThinking(), OpenAIReasoning()}) {
    for (std::size_t step = 1; step <= body.size(); ++step) {
      const auto [frames, outcome] = Relay(body, true, step);
      ASSERT_EQ(frames, expected) << "step " << step;
    }
  }
  for (const std::string& body : {ClaudeThinking(), OpenAIReasoning()}) {
    EXPECT_EQ(
        Aggregate(body, false),
        R"({"id":"u1","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"B.","reasoning_content":"Weigh \u003ca\u003e and b."},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  }
  // The document form lists reasoning among the content.
  EXPECT_THAT(
      Aggregate(
          R"({"id":"d","choices":[{"message":{"content":"B.","content_list":[{"type":"anthropic","thinking":{"thinking":"Why","signature":"s"}},{"type":"text","text":"B."}]}}]})",
          false),
      HasSubstr(R"("message":{"role":"assistant","content":"B.","reasoning_content":"Why"})"));
}

TEST(ChatStreamRelay, ToolCallsOpeningAndFragments) {
  const std::string body =
      Upstream(R"({"type":"text","content":"Let me check."})") +
      Upstream(R"({"type":"tool_use","tool_use_id":"toolu_1","name":"get_weather","input":""})") +
      Upstream(R"({"type":"tool_use","input":"{\"city\":"})") +
      Upstream(R"({"type":"tool_use","input":"\"Paris\"}"})") +
      Upstream(
          R"({"type":"tool_use","tool_use_id":"toolu_2","name":"get_time","input":{"b":1,"a":"x"}})") +
      Upstream(R"({"type":"tool_use","tool_use_id":"toolu_1","input":null})") +
      // An id never opened: the piece belongs to the call being written.
      Upstream(R"({"type":"tool_use","tool_use_id":"never_opened","input":"x"})");
  const auto [frames, outcome] = Relay(body, true, 5);
  EXPECT_EQ(
      frames,
      Frame(R"({"content":"Let me check.","role":"assistant"})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"toolu_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"{\"city\":"},"id":"toolu_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"\"Paris\"}"},"id":"toolu_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"{\"a\":\"x\",\"b\":1}","name":"get_time"},"id":"toolu_2","index":1,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":""},"id":"toolu_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"x"},"id":"toolu_2","index":1,"type":"function"}]})") +
          std::regex_replace(kClose, std::regex("stop"), "tool_calls") + kEnd);
}

TEST(ChatStreamRelay, ToolPiecesWithoutToolsGiveOnlyText) {
  const std::string body =
      Upstream(R"({"type":"tool_use","tool_use_id":"t","name":"f","input":"{}"})");
  EXPECT_EQ(Relay(body, false).first, Frame(R"({"role":"assistant"})") + kClose + kEnd);
}

TEST(ChatStreamRelay, Endings) {
  // No finish and no end marker: the closing chunk is added.
  EXPECT_EQ(Relay(Upstream(R"({"content":"a"})"), false).first,
            Frame(R"({"content":"a","role":"assistant"})") + kClose + kEnd);
  // Empty body, or a single JSON document: only the closing frames.
  EXPECT_EQ(Relay("", false).first, std::string(kClose) + kEnd);
  EXPECT_EQ(Relay(R"({"choices":[]})", false).first, std::string(kClose) + kEnd);
  // A delta that holds only a content list is not empty: beside a usage key it ends nothing.
  EXPECT_EQ(Relay(Upstream(R"({"content_list":[{"type":"text","text":"x"}]})", R"(,"usage":{})") +
                      Upstream(R"({"content":"y"})"),
                  false)
                .first,
            Frame(R"({"role":"assistant"})") + Frame(R"({"content":"y"})") + kClose + kEnd);
  // A finish, then usage: both written, no closing chunk. Text beside the finish is kept.
  EXPECT_EQ(
      Relay(
          Upstream(R"({"content":"end"})", "").replace(0, 0, "") +
              R"(data: {"id":"u1","created":7,"choices":[{"delta":{"content":"last"},"finish_reason":"end_turn"}]})"
              "\n" +
              Upstream("{}", R"(,"usage":null)"),
          false)
          .first,
      Frame(R"({"content":"end","role":"assistant"})") +
          Frame(R"({"content":"last"})", "\"stop\"", "null") + Frame("{}", "\"stop\"", "null") +
          kEnd);
}

TEST(ChatStreamRelay, ACutAnswerSaysSo) {
  // The upstream's reason reaches the client, in the choice or beside "choices" (where the API
  // reference puts it), and a usage chunk after it repeats it rather than saying "stop".
  for (const auto& [finish, expected] :
       std::vector<std::pair<std::string, std::string>>{{"length", "length"},
                                                        {"content_filter", "content_filter"},
                                                        {"prohibited_content", "content_filter"},
                                                        {"max_tokens", "length"}}) {
    const std::string in_choice =
        R"(data: {"id":"u1","created":7,"choices":[{"delta":{"content":"cu"},"finish_reason":")" +
        finish + "\"}]}\n\n" + Upstream("{}", R"(,"usage":{"prompt_tokens":1})");
    const std::string beside = R"(data: {"id":"u1","created":7,"finish_reason":")" + finish +
                               R"(","choices":[{"delta":{"content":"cu"}}]})" + "\n\n";
    for (const auto& body : {in_choice, beside}) {
      const std::string frames = Relay(body, false).first;
      EXPECT_THAT(frames, HasSubstr(R"("finish_reason":")" + expected + "\""));
      EXPECT_THAT(frames, Not(HasSubstr(R"("finish_reason":"stop")"))) << body;
    }
  }
}

TEST(ChatStreamRelay, ToolCallsInTheGuidesContentListForm) {
  // Untyped content_list items: the call's id and name, then pieces of its input.
  const std::string body =
      Upstream(R"({"content":"","content_list":[{"tool_use_id":"t1","name":"get"}]})") +
      Upstream(R"({"content":"","content_list":[{"input":"{\"a\":"}]})") +
      Upstream(R"({"content":"","content_list":[{"tool_use_id":"t1","input":"1}"}]})");
  const std::string frames = Relay(body, true).first;
  EXPECT_THAT(frames, HasSubstr(R"("arguments":"","name":"get"},"id":"t1","index":0)"));
  EXPECT_THAT(frames, HasSubstr(R"("arguments":"{\"a\":"},"id":"t1","index":0)"));
  EXPECT_THAT(frames, HasSubstr(R"("arguments":"1}"},"id":"t1","index":0)"));
  EXPECT_THAT(frames, HasSubstr(R"("finish_reason":"tool_calls")"));
  // The same items in a whole reply.
  UpstreamReplyCollector collector;
  collector.Feed(
      R"({"choices":[{"finish_reason":"length","message":{"content":"","content_list":[{"tool_use_id":"t1","name":"get"},{"input":"{\"a\":1}"}]}}]})");
  const auto reply = collector.Finish();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls[0].arguments, R"({"a":1})");
  const auto completion = ChatCompletionFrom(*reply, "m", true, testing::FixedSources());
  EXPECT_EQ(completion.Choices[0].FinishReason, "length");
}

TEST(ChatCompletionFrom, ThinkingInEitherDocumentedForm) {
  // The API reference's item, and the guide's example that nests it under "anthropic".
  for (const char* item :
       {R"({"type":"anthropic","thinking":{"thinking":"Why","signature":"s"}})",
        R"({"type":"anthropic","anthropic":{"thinking":{"thinking":"Why","signature":"s"}}})"}) {
    UpstreamReplyCollector collector;
    collector.Feed(std::string(R"({"choices":[{"message":{"content":"B.","content_list":[)") +
                   item + "]}}]}");
    const auto reply = collector.Finish();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reasoning, "Why") << item;
    EXPECT_EQ(reply->reasoning_opaque, "s") << item;
  }
}

TEST(ChatStreamRelay, FailuresEndWithAnErrorFrame) {
  // A line over 64 KiB.
  const std::string long_line = "data: " + std::string(70000, 'x') + "\n";
  auto [frames, outcome] = Relay(Upstream(R"({"content":"a"})") + long_line, false, 4096);
  EXPECT_EQ(outcome, StreamOutcome::kLineTooLong);
  EXPECT_EQ(
      frames,
      Frame(R"({"content":"a","role":"assistant"})") +
          R"(data: {"error":{"message":"Error, please contact admin","type":"server_error","code":"STREAM_ERROR"}})"
          "\n\n" +
          kEnd);

  // Error payloads inside a 200 stream, in both forms.
  for (const char* error : {"data: {\"error\":{\"message\":\"overloaded\"}}\n",
                            "event: error\ndata: {\"message\":\"overloaded\"}\n"}) {
    ChatStreamTranslator translator(false, "gpt-5", testing::FixedSources());
    std::string out;
    EXPECT_EQ(translator.Feed(error, out, true), StreamOutcome::kUpstreamError);
    EXPECT_EQ(translator.upstream_error(), "overloaded");
  }

  // After a finish was sent, a failure ends the stream normally.
  ChatStreamTranslator finished(false, "gpt-5", testing::FixedSources());
  std::string out;
  finished.Feed(Upstream("{}", R"(,"usage":{})"), out);
  finished.Fail(out, "x", "STREAM_ERROR");
  EXPECT_THAT(out, ::testing::EndsWith("\"usage\":{}}\n\n" + std::string(kEnd)));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("error")));
}

TEST(SseLineReader, LineLimitAndFraming) {
  SseLineReader reader;
  std::string_view line;
  // The limit counts every byte before the LF, a CR included.
  reader.Append(std::string(65535, 'a') + "\n" + std::string(65534, 'c') + "\r\nb");
  ASSERT_EQ(reader.Next(line), SseLineReader::Step::kLine);
  EXPECT_EQ(line.size(), 65535u);
  ASSERT_EQ(reader.Next(line), SseLineReader::Step::kLine);
  EXPECT_EQ(line, std::string(65534, 'c'));
  EXPECT_EQ(reader.Next(line), SseLineReader::Step::kNeedMore);
  EXPECT_EQ(reader.Rest(), "b");

  SseLineReader too_long;
  too_long.Append(std::string(65536, 'a') + "\n");
  EXPECT_EQ(too_long.Next(line), SseLineReader::Step::kTooLong);

  EXPECT_EQ(ClassifyLine("data:{}").kind, SseLine::Kind::kOther);
  EXPECT_EQ(ClassifyLine("data:   [DONE]  ").value, "[DONE]");
  EXPECT_EQ(ClassifyLine("data: [done]").value, "[done]");
}

std::string Aggregate(std::string_view body, bool tools, std::size_t step) {
  UpstreamReplyCollector collector;
  for (std::size_t i = 0; i < body.size(); i += step) collector.Feed(body.substr(i, step));
  auto result = collector.Finish();
  if (!result) return "failed: " + result.error();
  return ToJson(ChatCompletionFrom(*result, "gpt-5", tools, testing::FixedSources()));
}

TEST(ChatCompletionFrom, StreamForm) {
  EXPECT_EQ(
      Aggregate(
          Upstream(R"({"content":"Hel"})", R"(,"usage":{})") + Upstream(R"({"content":"lo"})") +
              Upstream("{}",
                       R"(,"usage":{"prompt_tokens":3,"completion_tokens":2.5,"total_tokens":5})") +
              "data: [DONE]\n",
          false),
      R"({"id":"u1","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");

  const std::string tools_body =
      Upstream(R"({"content":"Checking."})") +
      Upstream(R"({"type":"tool_use","tool_use_id":"t1","name":"a","input":""})") +
      Upstream(R"({"type":"tool_use","input":"{\"x\":"})") +
      Upstream(R"({"type":"tool_use","input":"1}"})") +
      Upstream(R"({"type":"tool_use","tool_use_id":"t2","name":"b","input":""})");
  EXPECT_EQ(
      Aggregate(tools_body, true),
      R"({"id":"u1","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Checking.","tool_calls":[)"
      R"({"id":"t1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
      R"({"id":"t2","type":"function","function":{"name":"b","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  EXPECT_THAT(Aggregate(tools_body, false), HasSubstr(R"("finish_reason":"stop")"));

  EXPECT_EQ(
      Aggregate("", false),
      R"({"id":"chatcmpl-1797000000123","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
      R"("message":{"role":"assistant"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  EXPECT_EQ(Aggregate(Upstream(R"({"content":"a"})") + "data: {\"error\":\"quota\"}\n", false),
            "failed: quota");
}

// A chunk of the chat completions endpoint: OpenAI's shape.
std::string OpenAIChunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(
             R"(data: {"id":"u1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) +
         "}],\"usage\":null}\n\n";
}

// Its stream: reasoning text, tool calls that name themselves only by index after their first
// piece (two of them, their pieces interleaved), the finish, then the usage in a chunk of its own.
std::string ChatCompletionsStream() {
  return OpenAIChunk(R"({"role":"assistant","content":""})") +
         OpenAIChunk(R"({"reasoning_content":"Weigh."})") + OpenAIChunk(R"({"content":"Hi"})") +
         OpenAIChunk(
             R"({"content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"a","arguments":""}}]})") +
         OpenAIChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":"}}]})") +
         OpenAIChunk(
             R"({"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"b","arguments":"{}"}}]})") +
         OpenAIChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") +
         OpenAIChunk("{}", R"("tool_calls")") +
         R"(data: {"id":"u1","object":"chat.completion.chunk","created":7,"model":"m","choices":[],)"
         R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":6}}})"
         "\n\ndata: [DONE]\n\n";
}

TEST(ChatStreamRelay, TheChatCompletionsEndpointsStream) {
  const std::string body = ChatCompletionsStream();
  ChatStreamTranslator translator(true, "gpt-5", testing::FixedSources(), kAnyToolCalls, true);
  const std::string usage =
      R"({"completion_tokens":4,"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":6},"total_tokens":13})";
  // The finish frame waits for the usage chunk that follows it, as on the other upstream.
  EXPECT_EQ(
      testing::Relay(translator, body, 5, "STREAM_ERROR").first,
      Frame(R"({"content":"","role":"assistant"})") + Frame(R"({"reasoning_content":"Weigh."})") +
          Frame(R"({"content":"Hi"})") +
          Frame(
              R"({"content":null,"tool_calls":[{"function":{"arguments":"","name":"a"},"id":"call_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"{\"x\":"},"id":"call_1","index":0,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"{}","name":"b"},"id":"call_2","index":1,"type":"function"}]})") +
          Frame(
              R"({"tool_calls":[{"function":{"arguments":"1}"},"id":"call_1","index":0,"type":"function"}]})") +
          Frame("{}", R"("tool_calls")", usage) +
          R"(data: {"choices":[],"created":1797000000,"id":"u1","model":"gpt-5","object":"chat.completion.chunk","usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":6}}})"
          "\n\n" +
          kEnd);
  // Without a usage chunk the held finish goes out as it came.
  const std::string cut = body.substr(0, body.find(R"("choices":[])"));
  EXPECT_THAT(
      Relay(cut.substr(0, cut.rfind("data: ")), true).first,
      HasSubstr(
          R"("finish_reason":"tool_calls","index":0}],"created":7,"id":"u1","model":"gpt-5","object":"chat.completion.chunk","usage":null})"));
  EXPECT_EQ(
      Aggregate(body, true),
      R"({"id":"u1","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hi","reasoning_content":"Weigh.","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"b","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":6}}})");
}

TEST(ChatCompletionFrom, DocumentForm) {
  const std::string document =
      R"(  {"id":"d1","choices":[{"message":{"role":"assistant","content":"Sunny",)"
      R"("content_list":[{"type":"tool_use","tool_use":{"tool_use_id":"t9","name":"w","input":{"c":"P"}}}],)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":""}}]}}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  EXPECT_EQ(
      Aggregate(document, true),
      R"({"id":"d1","object":"chat.completion","created":1797000000,"model":"gpt-5","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Sunny","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"t9","type":"function","function":{"name":"w","arguments":"{\"c\":\"P\"}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  EXPECT_EQ(Aggregate(R"({"error":{"message":"bad model"}})", false), "failed: bad model");
}

}  // namespace
}  // namespace gw
