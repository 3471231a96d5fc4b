#include "reply/upstream_chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "reply/chat_stream.h"
#include "reply/upstream_reply.h"
#include "support/fixed_sources.h"
#include "support/relay.h"

namespace gw {
namespace {

// The chunk's fields in one line: absent members left out, kept values as JSON.
std::string Describe(const UpstreamChunk& chunk) {
  std::string out;
  const auto value = [&](const char* name, const json::Value* member) {
    if (member != nullptr) out += std::string(name) + "=" + json::Write(*member) + " ";
  };
  value("id", chunk.id);
  value("created", chunk.created);
  value("usage", chunk.usage);
  value("error", chunk.error);
  value("reply_finish", chunk.reply_finish_reason);
  if (chunk.has_choices) out += "choices ";
  if (chunk.has_choice) out += "choice ";
  value("finish", chunk.finish_reason);
  if (chunk.has_delta) out += chunk.delta_empty ? "delta{} " : "delta ";
  value("content", chunk.content);
  value("text", chunk.text);
  value("type", chunk.type);
  value("name", chunk.name);
  value("tool_use_id", chunk.tool_use_id);
  value("input", chunk.input);
  value("thinking", chunk.thinking);
  value("reasoning", chunk.reasoning);
  value("content_list", chunk.content_list);
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(UpstreamChunkParser, ReadsTheMembersTheTranslatorsUse) {
  // 5,000 escaped quotes: the parser hands such a string over in several parts.
  std::string long_json = "\"";
  for (int i = 0; i < 5000; ++i) long_json += "\\\"";
  long_json += "\"";
  const std::pair<std::string, std::string> cases[] = {
      // A typical text chunk: the list copy of the text and the model are passed over, whether
      // the list comes after the delta's type or before it.
      {R"({"id":"m-1","model":"claude","choices":[{"delta":{"type":"text","content":"Hi","content_list":[{"type":"text","text":"Hi"}],"text":"Hi"}}],"usage":{}})",
       R"(id="m-1" usage={} choices choice delta content="Hi" text="Hi" type="text")"},
      {R"({"choices":[{"delta":{"content_list":[{"type":"text","text":"Hi"}],"type":"text","content":"Hi"}}]})",
       R"(choices choice delta content="Hi" type="text")"},
      // The finish reason where the API reference puts it, beside "choices".
      {R"({"finish_reason":"length","choices":[{"delta":{}}]})",
       R"(reply_finish="length" choices choice delta{})"},
      // Null is a value, not an absence.
      {R"({"id":null,"choices":[{"delta":{"content":null},"finish_reason":null}],"usage":null})",
       R"(id=null usage=null choices choice finish=null delta content=null)"},
      // Only the first choice is read.
      {R"({"choices":[{"delta":{"text":"a"}},{"delta":{"text":"b"},"finish_reason":"stop"}]})",
       R"(choices choice delta text="a")"},
      {R"({"choices":["x",{"delta":{"text":"b"}}]})", "choices"},
      {R"({"choices":[]})", ""},
      {R"({"choices":{"delta":{"text":"b"}}})", ""},
      // A delta that is not an object, an empty one, one with only members we pass over.
      {R"({"choices":[{"delta":"x","finish_reason":"end_turn"}]})",
       R"(choices choice finish="end_turn")"},
      {R"({"choices":[{"delta":{}}],"usage":{"total_tokens":3}})",
       R"(usage={"total_tokens":3} choices choice delta{})"},
      {R"({"choices":[{"delta":{"content_list":[{"text":"x"}]}}],"usage":{}})",
       R"(usage={} choices choice delta content_list=[{"text":"x"}])"},
      // A repeated key: the last one counts, as in a parsed document.
      {R"({"id":"a","id":"b","choices":[{"delta":{"text":"x"}}],"choices":[{"delta":{}}]})",
       R"(id="b" choices choice delta{})"},
      {R"({"choices":[{"delta":{"text":"x"},"delta":{"name":"n"}}]})",
       R"(choices choice delta name="n")"},
      // Kept values whole: nested input, exact numbers, escaped keys and text, errors.
      {R"({"choices":[{"delta":{"type":"tool_use","tool_use_id":"t1","name":"run","input":{"cmd":["ls","-l"],"n":0.1,"big":12345678901234567890,"e":"\u003c"}}}]})",
       R"(choices choice delta type="tool_use" name="run" tool_use_id="t1" input={"big":12345678901234567890,"cmd":["ls","-l"],"e":"\u003c","n":0.1})"},
      {R"({"choices":[{"delta":{"type":"anthropic","thinking":{"signature":"s","thinking":"t"}}}]})",
       R"(choices choice delta type="anthropic" thinking={"signature":"s","thinking":"t"})"},
      {R"({"choices":[{"delta":{"type":"openai","reasoning":{"summary":"r"}}}]})",
       R"(choices choice delta type="openai" reasoning={"summary":"r"})"},
      {R"({"created":1.5e3,"choices":[{"delta":{"t\u0065xt":"tab\there"}}]})",
       R"(created=1500 choices choice delta text="tab\there")"},
      {R"({"error":{"message":"overloaded","code":529}})",
       R"(error={"code":529,"message":"overloaded"})"},
      {R"({"choices":[{"delta":{"content":)" + long_json + "}}]}",
       "choices choice delta content=" + long_json},
  };
  UpstreamChunkParser parser;
  for (int round = 0; round < 2; ++round) {  // the same parser, chunk after chunk
    for (const auto& [text, expected] : cases) {
      const UpstreamChunk* chunk = nullptr;
      std::string error;
      ASSERT_EQ(parser.Parse(text, chunk, error), UpstreamChunkParser::Status::kChunk)
          << text << ": " << error;
      EXPECT_EQ(Describe(*chunk), expected) << text;
    }
  }
}

TEST(UpstreamChunkParser, WhatIsNotAChunk) {
  UpstreamChunkParser parser;
  const UpstreamChunk* chunk = nullptr;
  std::string error;
  EXPECT_EQ(parser.Parse("null", chunk, error), UpstreamChunkParser::Status::kNull);
  for (const char* text : {"[1,{\"id\":2}]", "\"text\"", "12", "true"}) {
    EXPECT_EQ(parser.Parse(text, chunk, error), UpstreamChunkParser::Status::kNotObject) << text;
  }
  for (const char* text :
       {R"({"id":)", R"({"id":"a"} extra)", "", R"({"choices":[{"delta":{"text":"x"})"}) {
    error.clear();
    EXPECT_EQ(parser.Parse(text, chunk, error), UpstreamChunkParser::Status::kInvalid) << text;
    EXPECT_EQ(error.rfind("invalid JSON: ", 0), 0u) << error;
  }
  // A failed chunk leaves nothing behind for the next one.
  ASSERT_EQ(parser.Parse(R"({"choices":[{"delta":{"text":"ok"}}]})", chunk, error),
            UpstreamChunkParser::Status::kChunk);
  EXPECT_EQ(Describe(*chunk), R"(choices choice delta text="ok")");
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

TEST(UpstreamChunkParser, ManyLargeChunksReuseBoundedMemory) {
  // Each chunk's text overflows the parser's first memory block. The memory must start small again
  // for every chunk: growing block sizes asked for gigabytes after a few dozen such chunks.
  UpstreamChunkParser parser;
  const std::string text(4096, 'x');
  const std::string line = R"({"choices":[{"delta":{"content":")" + text + R"("}}]})";
  for (int i = 0; i < 2000; ++i) {
    const UpstreamChunk* chunk = nullptr;
    std::string error;
    ASSERT_EQ(parser.Parse(line, chunk, error), UpstreamChunkParser::Status::kChunk) << error;
    ASSERT_EQ(chunk->content->get_string().size(), text.size());
  }
}

// An upstream whose complete streams always end with the end marker or a finish reason: a body
// that ends with neither was cut, streamed or whole, and says so; without that promise (the
// inference endpoint) the same body is an answer.
TEST(UpstreamChunkReader, ABodyCutBeforeItsEndWhereTheUpstreamAlwaysEndsOne) {
  const std::string text = R"(data: {"id":"r","choices":[{"delta":{"content":"Hi"}}]})"
                           "\n\n";
  const std::string finish = R"(data: {"id":"r","choices":[{"delta":{},"finish_reason":"stop"}]})"
                             "\n\n";
  const struct {
    std::string body;
    bool cut;
  } cases[] = {
      {text, true},
      {text + text.substr(0, 20), true},  // a line cut in the middle too
      {text + finish, false},
      {text + "data: [DONE]\n\n", false},
      {text + finish + "data: [DONE]\n\n", false},
  };
  for (const auto& c : cases) {
    for (const bool required : {false, true}) {
      UpstreamReplyCollector collector;
      if (required) collector.RequireEnd();
      collector.Feed(c.body);
      const auto reply = collector.Finish();
      EXPECT_EQ(!reply, required && c.cut) << c.body;
      if (!reply) {
        EXPECT_EQ(reply.error(), kCutShort);
      }

      ChatStreamTranslator translator(false, "m", testing::FixedSources());
      if (required) translator.RequireEnd();
      const auto [frames, outcome] = testing::Relay(translator, c.body, 5, "STREAM_ERROR");
      EXPECT_EQ(outcome == StreamOutcome::kCut, required && c.cut) << c.body;
      EXPECT_EQ(frames.find(R"("finish_reason":"stop")") != std::string::npos, !(required && c.cut))
          << c.body;
    }
  }
}

}  // namespace
}  // namespace gw
