// The embeddings route on the wire: the client's request, the upstream's embed call and reply, and
// the OpenAI list the client gets back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace gw {

struct EmbeddingRequest {
  std::string Model;
  std::vector<std::string> Input;  // a string reads as a list of one
  bool InputIsTokenIds = false;    // token-id lists, which the upstream cannot take
  std::string EncodingFormat;      // "float" (also when empty) or "base64"
  std::optional<std::int64_t> Dimensions;
};

// Refuses what is not an embeddings request with a message a client can act on.
Result<EmbeddingRequest> ReadEmbeddingRequest(std::string_view body);

// {"model":...,"text":[...]} for the account's inference:embed.
std::string EmbedRequestJson(std::string_view upstream_model, std::span<const std::string> texts);

// One embed call's answer: a vector per text, in the order sent, and the tokens counted.
struct EmbedBatch {
  std::vector<json::Array> vectors;
  std::int64_t total_tokens = 0;
};

// Reads the upstream's reply; each "embedding" is a list holding one vector, placed by "index".
// Fails unless there is exactly one vector of numbers per text sent.
Result<EmbedBatch> ReadEmbedReply(std::string_view body, std::size_t texts);

// The OpenAI list: one embedding object per input, in order; numbers in their shortest round-trip
// form, or (`base64`) each vector as little-endian float32 bytes in base64.
std::string EmbeddingListJson(const std::vector<json::Array>& vectors, std::string_view model,
                              std::int64_t tokens, bool base64);

}  // namespace gw
