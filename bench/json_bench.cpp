// JSON reading and writing on the two shapes that dominate: a request carrying one large base64
// image, and the small chunk written for every streamed frame.
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/json_read.h"
#include "wire/chat.h"

namespace {

// Builds a chat request whose image is made-up base64 of the given length. 7919 % 64 is 47, which
// is odd, so any 64 neighbouring positions hit all 64 letters: i = 0 gives 'A', i = 1 gives index
// 47, 'v', and i = 2 gives 94 % 64 = 30, 'e'. The index stops at 63, so the array's closing NUL is
// not picked.
std::string ImageRequestBody(std::size_t base64_bytes) {
  std::string image(base64_bytes, 'A');
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = alphabet[(i * 7919) % 64];
  return R"({"model":"claude-sonnet-4-5-20250929","stream":true,"messages":[{"role":"user","content":[)"
         R"({"type":"text","text":"What is in this picture?"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
         image + R"("}}]}]})";
}

// The body is built once, outside the timed loop. Each pass times the read and also the freeing of
// the request, which goes out of scope inside the loop.
void ParseImageRequest(benchmark::State& state) {
  // 20 << 20 is 20,971,520 characters, a multiple of four, so the base64 needs no padding.
  const std::string body = ImageRequestBody(20 << 20);
  for (auto _ : state) {
    auto request = gw::ReadChatCompletionRequest(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ParseImageRequest)->Unit(benchmark::kMillisecond);

// The request is assembled before the loop, so that only serialising it is timed.
void WriteImageRequest(benchmark::State& state) {
  gw::CortexRequest request;
  request.Model = "claude-sonnet-4-5";
  gw::CortexMessage message;
  message.Role = "user";
  // The braces fill the struct by position, here and for the image below, so a member added or
  // moved in its definition changes what these values mean.
  message.ContentList.push_back({"text", "What is in this picture?", {}, {}, {}, {}, {}, false});
  std::string image(20 << 20, 'A');
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
  message.ContentList.push_back({"image",
                                 "",
                                 gw::ImageDetails{"base64", gw::ShareText(image), "image/png", ""},
                                 {},
                                 {},
                                 {},
                                 {},
                                 false});
  request.Messages.push_back(std::move(message));
  request.MaxTokens = 16384;
  std::string out;
  for (auto _ : state) {
    // Emptying the string ordinarily keeps its capacity, so later passes do not pay for growing it
    // again.
    out.clear();
    gw::json::Writer writer(out);
    gw::Write(writer, request);
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same document, so the size left by the last one stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(WriteImageRequest)->Unit(benchmark::kMillisecond);

// About 300 bytes: the shape of one streamed chat chunk.
void WriteStreamChunk(benchmark::State& state) {
  std::string out;
  // More than one chunk needs, so the loop does not measure reallocation.
  out.reserve(512);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    gw::json::Writer writer(out);
    writer.BeginObject();
    writer.Key("id");
    writer.String("chatcmpl-1765795959123");
    writer.Key("object");
    writer.String("chat.completion.chunk");
    writer.Key("created");
    writer.Integer(1765795959);
    writer.Key("model");
    writer.String("claude-sonnet-4-5-20250929");
    writer.Key("choices");
    writer.BeginArray();
    writer.BeginObject();
    writer.Key("index");
    writer.Integer(0);
    writer.Key("delta");
    writer.BeginObject();
    writer.Key("content");
    writer.String(
        "The quick brown fox jumps over the lazy dog, and then <it> rests & looks around "
        "for a while before running off into the forest again.");
    // Closes the delta before finish_reason, which belongs to the choice around it.
    writer.EndObject();
    writer.Key("finish_reason");
    writer.Null();
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
  // One item is one chunk, so the report gives chunks per second beside the byte rate.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WriteStreamChunk);

}  // namespace
