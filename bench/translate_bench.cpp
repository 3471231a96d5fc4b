// The pure code every request and every streamed chunk passes through: the upstream line reader,
// chat chunk translation with frame writing, responses event writing, and request conversion.
#include <benchmark/benchmark.h>

#include <string>

#include "backends/messages/relay.h"
#include "convert/messages.h"
#include "convert/tools.h"
#include "reply/chat_stream.h"
#include "reply/messages_stream.h"
#include "reply/responses_stream.h"
#include "reply/sse_lines.h"
#include "runtime/ids.h"
#include "wire/chat.h"

namespace {

// One chunk in the shape of inference:complete, with the same text in content, content_list and
// text. TextEvent(3) carries "word3 ".
std::string TextEvent(int index) {
  const std::string text = "word" + std::to_string(index) + " ";
  return R"(data: {"id":"up-1","model":"claude-sonnet-4-5","choices":[{"delta":{"type":"text","content":")" +
         text + R"(","content_list":[{"type":"text","text":")" + text + R"("}],"text":")" + text +
         R"("}}],"usage":{}})"
         "\n\n";
}

// The upstream body of one streamed answer: `chunks` text events, usage, the end marker.
std::string UpstreamStream(int chunks) {
  std::string body;
  for (int i = 0; i < chunks; ++i) body += TextEvent(i);
  body +=
      R"(data: {"id":"up-1","choices":[{"delta":{}}],"usage":{"prompt_tokens":12,"completion_tokens":50,"total_tokens":62}})"
      "\n\ndata: [DONE]\n\n";
  return body;
}

// Arrives in network-sized pieces, not whole events.
template <class Feed>
void InPieces(const std::string& body, std::size_t piece, Feed feed) {
  // The views point into body, so nothing is copied, and substr shortens the last one: 3000 bytes
  // in pieces of 1460 give 1460, 1460 and 80. Cuts fall anywhere, also inside a line, so whoever
  // is fed must join the parts.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    feed(std::string_view(body).substr(at, piece));
  }
}

// Times only the splitting into lines and their classification, without any JSON parsing in the
// loop itself.
void LineReader(benchmark::State& state) {
  const std::string body = UpstreamStream(1000);
  std::int64_t lines = 0;
  for (auto _ : state) {
    // A new reader for each pass, so nothing left from one stream reaches the next.
    gw::SseLineReader reader;
    InPieces(body, 1460, [&](std::string_view piece) {
      reader.Append(piece);
      std::string_view line;
      // A piece may complete several lines or none, so Next is called until it returns something
      // other than a line.
      while (reader.Next(line) == gw::SseLineReader::Step::kLine) {
        benchmark::DoNotOptimize(gw::ClassifyLine(line));
        ++lines;
      }
    });
  }
  // lines has been counted over all passes already, so unlike the byte count it is not multiplied
  // by the iterations.
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(LineReader);

// Items: upstream chunks in, client frames out (parse, translate, write), per second on one core.
template <class Translator, class... Args>
void TranslateStream(benchmark::State& state, const Args&... args) {
  constexpr int kChunks = 1000;
  const std::string body = UpstreamStream(kChunks);
  std::string frames;
  frames.reserve(1 << 16);
  for (auto _ : state) {
    frames.clear();
    // A translator follows one stream from start to end, so each pass makes its own; building it
    // is part of the measured time.
    Translator translator(args...);
    // Only some translators need to write before the first upstream byte. The requires test lets
    // one template serve both kinds, as the call is not compiled where Prologue does not exist.
    if constexpr (requires { translator.Prologue(frames); }) translator.Prologue(frames);
    InPieces(body, 1460, [&](std::string_view piece) {
      // Frames are dropped after each piece, so the string holds the output of one piece and its
      // capacity is used again.
      frames.clear();
      translator.Feed(piece, frames);
      benchmark::DoNotOptimize(frames.data());
    });
    frames.clear();
    // Comes after the last piece, so that whatever the translator writes at the end of a stream is
    // timed too.
    translator.Close(frames);
  }
  // The 1000 text chunks and the usage chunk make 1001 items; the end marker is not counted.
  state.SetItemsProcessed(state.iterations() * (kChunks + 1));
}

void ChatChunkTranslation(benchmark::State& state) {
  TranslateStream<gw::ChatStreamTranslator>(state, false, std::string("claude-sonnet-4-5"),
                                            gw::SystemSources());
}
BENCHMARK(ChatChunkTranslation);

void ResponsesEventWriting(benchmark::State& state) {
  // A null echo and an empty span: this stream is measured with no request to echo and no
  // namespaced functions.
  const gw::ResponseEcho* no_echo = nullptr;
  const std::span<const gw::NamespacedFunction> no_namespaces;
  TranslateStream<gw::ResponsesStreamTranslator>(state, std::string("claude-sonnet-4-5"), no_echo,
                                                 no_namespaces, gw::SystemSources());
}
BENCHMARK(ResponsesEventWriting);

// A Messages client's stream from inference:complete (translated), and from the Messages endpoint
// (passed on): the second should cost no more than the first.
void MessagesEventWriting(benchmark::State& state) {
  // Reads the same inference:complete body as the two benchmarks above, so the three differ in
  // their translator alone.
  TranslateStream<gw::MessagesStreamTranslator>(state, std::string("claude-sonnet-4-5"),
                                                gw::SystemSources());
}
BENCHMARK(MessagesEventWriting);

// The Messages endpoint's body for the same answer.
std::string MessagesEndpointStream(int chunks) {
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})"
      "\n\nevent: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < chunks; ++i) {
    // The space after the number stands at the start of the next literal, so the text is "word7 "
    // for i = 7, just as TextEvent writes it.
    body +=
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word)" +
        std::to_string(i) +
        R"( "}})"
        "\n\n";
  }
  body +=
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":50}})"
      "\n\nevent: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  return body;
}

// Counterpart of MessagesEventWriting: the same words in pieces of the same size, but already in
// the client's format.
void MessagesPassedOn(benchmark::State& state) {
  constexpr int kChunks = 1000;
  const std::string body = MessagesEndpointStream(kChunks);
  std::string frames;
  frames.reserve(1 << 16);
  for (auto _ : state) {
    gw::MessagesPassThrough relay("claude-sonnet-4-5");
    InPieces(body, 1460, [&](std::string_view piece) {
      frames.clear();
      relay.Feed(piece, frames, false);
      benchmark::DoNotOptimize(frames.data());
    });
  }
  // Counts 1001 items as TranslateStream does, which keeps the two rates comparable. Byte rates
  // would not be, because the bodies differ in length.
  state.SetItemsProcessed(state.iterations() * (kChunks + 1));
}
BENCHMARK(MessagesPassedOn);

// A coding agent's request: 50 messages with tool calls and results, and 8 tools, read, converted
// and written as the upstream request.
std::string AgentConversation() {
  // The system message comes first, so every later message can start with its comma.
  std::string messages = R"({"role":"system","content":"You are a careful coding agent."})";
  // Each turn adds a user message, an assistant's call and a tool's result: 16 * 3 = 48, and with
  // the system message and the last user message 50.
  for (int turn = 0; turn < 16; ++turn) {
    // The call and its result must carry the same id, since that is all that links them.
    const std::string id = "call_" + std::to_string(turn);
    messages += R"(,{"role":"user","content":[{"type":"text","text":"Step )" +
                std::to_string(turn) + R"(: look at src/file)" + std::to_string(turn) +
                R"(.cpp and fix the bug."}]})";
    // The arguments are JSON inside a JSON string. In a raw literal the backslashes stay as
    // written, so the body really holds the escaped quotes.
    messages +=
        R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
        R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/file.cpp\",\"lines\":[1,200]}"}}]})";
    messages += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" +
                std::string(600, 'x') + R"("})";
  }
  messages += R"(,{"role":"user","content":"Now run the tests."})";
  std::string tools;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) tools += ",";
    tools +=
        R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
        R"(","description":"Does one thing well.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"A path."},"lines":{"type":"array","items":{"type":"integer"}}},"required":["path"],"additionalProperties":false}}})";
  }
  return R"({"model":"claude-sonnet-4-5","stream":true,"messages":[)" + messages +
         R"(],"tools":[)" + tools + R"(],"tool_choice":"auto"})";
}

void ConvertAgentRequest(benchmark::State& state) {
  // The body must remain a request that ReadChatCompletionRequest accepts, because the loop uses
  // the result directly.
  const std::string body = AgentConversation();
  for (auto _ : state) {
    auto request = gw::ReadChatCompletionRequest(body);
    // Maps each call's id to its function name. The tool messages in this body give only the id,
    // so the names are collected from the whole conversation before any message is converted.
    gw::ToolNames names;
    for (const auto& message : request->Messages) {
      for (const auto& call : message.ToolCalls) names[call.ID] = call.Function.Name;
    }
    gw::CortexRequest cortex;
    cortex.Model = request->Model;
    std::vector<gw::CortexMessage> converted;
    gw::FetchedImages none;
    gw::Diagnostics notes;
    for (const auto& message : request->Messages) {
      converted.push_back(gw::ConvertOpenAIMessageToCortex(message, names, none, notes));
    }
    // converted is given away here; it is made anew in each pass, so nothing is lost.
    cortex.Messages = gw::MergeAdjacentMessages(std::move(converted));
    auto tools = gw::ProcessToolsRequest(request->Tools, request->ToolChoice);
    cortex.Tools = std::move(tools->tools);
    cortex.ToolChoice = std::move(tools->choice);
    benchmark::DoNotOptimize(gw::ToJson(cortex));
  }
  state.SetItemsProcessed(state.iterations());
  // The counts in the label are written by hand and must be changed together with
  // AgentConversation.
  state.SetLabel(std::to_string(body.size()) + " bytes, 50 messages, 8 tools");
}
BENCHMARK(ConvertAgentRequest);

}  // namespace

// Defines main(), which runs the benchmarks registered anywhere in the linked program, so no other
// source linked with this one may define it.
BENCHMARK_MAIN();
