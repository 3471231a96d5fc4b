#include "wire/embeddings.h"

#include <gtest/gtest.h>

#include "models/names.h"

namespace gw {
namespace {

TEST(ReadEmbeddingRequest, InputsAndRefusals) {
  const auto list = ReadEmbeddingRequest(
      R"({"model":"m","input":["a","b"],"encoding_format":"base64","dimensions":768,"user":"u"})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->Input, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->EncodingFormat, "base64");
  EXPECT_EQ(list->Dimensions, 768);
  const auto one = ReadEmbeddingRequest(R"({"model":"m","input":"a","dimensions":null})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Input, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(one->Dimensions);
  EXPECT_TRUE(ReadEmbeddingRequest(R"({"model":"m","input":[[1,2]]})")->InputIsTokenIds);
  EXPECT_TRUE(ReadEmbeddingRequest(R"({"model":"m","input":[1,2]})")->InputIsTokenIds);

  const std::pair<const char*, const char*> refused[] = {
      {"[]", "the body must be a JSON object"},
      {R"({"input":"a"})", "'model' is required"},
      {R"({"model":"m"})", "'input' is required"},
      {R"({"model":"m","input":[]})", "'input' must not be empty"},
      {R"({"model":"m","input":{"a":1}})", "'input' must be a string or a list of strings"},
      {R"({"model":"m","input":["a",null]})", "'input' must be a string or a list of strings"},
      {R"({"model":"m","input":"a","encoding_format":"int8"})",
       "'encoding_format' must be \"float\" or \"base64\""},
      {R"({"model":"m","input":"a","dimensions":1.5})",
       "'dimensions' must be a positive whole number"},
      {R"({"model":"m","input":"a","dimensions":0})",
       "'dimensions' must be a positive whole number"},
  };
  for (const auto& [body, message] : refused) {
    const auto read = ReadEmbeddingRequest(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), message) << body;
  }
}

TEST(EmbedReply, PlacedByIndexAndWrittenExactly) {
  const auto batch = ReadEmbedReply(
      R"({"data":[{"embedding":[[0.25,-1e-7]],"index":1},{"embedding":[[0.1,3]],"index":0}],"usage":{"total_tokens":4}})",
      2);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->total_tokens, 4);
  EXPECT_EQ(EmbeddingListJson(batch->vectors, "text-embedding-3-small", 4, false),
            R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,3]},)"
            R"({"object":"embedding","index":1,"embedding":[0.25,-1e-7]}],)"
            R"("model":"text-embedding-3-small","usage":{"prompt_tokens":4,"total_tokens":4}})");
  // Little-endian float32: 0.1f is cd cc cc 3d, 3.0f is 00 00 40 40.
  EXPECT_NE(EmbeddingListJson(batch->vectors, "m", 4, true).find(R"("embedding":"zczMPQAAQEA=")"),
            std::string::npos);

  EXPECT_TRUE(ReadEmbedReply(R"({"data":[{"embedding":[1,2]}]})", 1)) << "a bare vector";
  for (const char* broken :
       {R"({"data":[]})", R"({"data":[{"embedding":[["x"]]}]})",
        R"({"data":[{"embedding":[[1]],"index":5}]})", R"({"data":[{"index":0}]})", "not json"}) {
    EXPECT_FALSE(ReadEmbedReply(broken, 1)) << broken;
  }
  EXPECT_FALSE(ReadEmbedReply(
      R"({"data":[{"embedding":[[1]],"index":0},{"embedding":[[2]],"index":0}]})", 2))
      << "a repeated index";
}

TEST(LookupEmbeddingModel, OpenAINamesMapped) {
  EXPECT_EQ(LookupEmbeddingModel("text-embedding-3-small").upstream,
            "snowflake-arctic-embed-m-v1.5");
  EXPECT_EQ(LookupEmbeddingModel("text-embedding-ada-002").dimensions, 768);
  EXPECT_EQ(LookupEmbeddingModel("text-embedding-3-large").upstream,
            "snowflake-arctic-embed-l-v2.0");
  EXPECT_EQ(LookupEmbeddingModel("text-embedding-3-large").dimensions, 1024);
  EXPECT_EQ(LookupEmbeddingModel("e5-base-v2").upstream, "e5-base-v2");
  EXPECT_EQ(LookupEmbeddingModel("my-model").upstream, "my-model");
  EXPECT_FALSE(LookupEmbeddingModel("my-model").dimensions);
}

}  // namespace
}  // namespace gw
