#include "wire/embeddings.h"

#include <bit>
#include <cstring>

#include "core/base64.h"
#include "core/json_read.h"

namespace gw {
namespace {

// A list input: strings, or token ids (numbers, or lists of numbers) which are refused later.
Status ReadInputList(const json::Array& list, EmbeddingRequest& request) {
  for (const auto& element : list) {
    if (element.is_string()) {
      request.Input.emplace_back(element.get_string());
    } else if (element.is_number() || element.is_array()) {
      request.InputIsTokenIds = true;
    } else {
      return Failure{"'input' must be a string or a list of strings"};
    }
  }
  return Ok();
}

}  // namespace

Result<EmbeddingRequest> ReadEmbeddingRequest(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return Failure{"the body is not JSON: " + document.error()};
  if (!document->is_object()) return Failure{"the body must be a JSON object"};
  const auto& object = document->get_object();
  EmbeddingRequest request;
  const auto* model = object.if_contains("model");
  if (model == nullptr || !model->is_string() || model->get_string().empty()) {
    return Failure{"'model' is required"};
  }
  request.Model = model->get_string();
  const auto* input = object.if_contains("input");
  if (input == nullptr || input->is_null()) return Failure{"'input' is required"};
  if (input->is_string()) {
    request.Input.emplace_back(input->get_string());
  } else if (input->is_array()) {
    if (auto read = ReadInputList(input->get_array(), request); !read) return Failure{read.error()};
  } else {
    return Failure{"'input' must be a string or a list of strings"};
  }
  if (request.Input.empty() && !request.InputIsTokenIds) {
    return Failure{"'input' must not be empty"};
  }
  if (const auto* format = object.if_contains("encoding_format"); format && !format->is_null()) {
    if (!format->is_string() ||
        (format->get_string() != "float" && format->get_string() != "base64")) {
      return Failure{"'encoding_format' must be \"float\" or \"base64\""};
    }
    request.EncodingFormat = format->get_string();
  }
  if (const auto* dimensions = object.if_contains("dimensions");
      dimensions && !dimensions->is_null()) {
    json::Value copy = *dimensions;
    std::int64_t value = 0;
    if (!json::ReadInteger(copy, value) || value <= 0) {
      return Failure{"'dimensions' must be a positive whole number"};
    }
    request.Dimensions = value;
  }
  return request;
}

std::string EmbedRequestJson(std::string_view upstream_model, std::span<const std::string> texts) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("model");
  writer.String(upstream_model);
  writer.Key("text");
  writer.BeginArray();
  for (const auto& text : texts) writer.String(text);
  writer.EndArray();
  writer.EndObject();
  return out;
}

Result<EmbedBatch> ReadEmbedReply(std::string_view body, std::size_t texts) {
  auto document = json::Parse(body);
  if (!document || !document->is_object()) return Failure{"invalid embed reply"};
  auto& object = document->as_object();
  auto* data = object.if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().size() != texts) {
    return Failure{"embed reply without one embedding per text"};
  }
  EmbedBatch batch;
  batch.vectors.resize(texts);
  std::vector<bool> filled(texts, false);
  std::size_t position = 0;
  for (auto& element : data->get_array()) {
    if (!element.is_object()) return Failure{"embed reply with a malformed entry"};
    auto& entry = element.as_object();
    std::size_t index = position++;
    if (const auto* given = entry.if_contains("index")) {
      if (!given->is_int64() || given->get_int64() < 0 ||
          static_cast<std::size_t>(given->get_int64()) >= texts) {
        return Failure{"embed reply with an index out of range"};
      }
      index = static_cast<std::size_t>(given->get_int64());
    }
    auto* embedding = entry.if_contains("embedding");
    if (embedding == nullptr || !embedding->is_array()) {
      return Failure{"embed reply entry without an embedding"};
    }
    // A list holding one vector; a bare vector is taken as well.
    json::Array* vector = &embedding->as_array();
    if (vector->size() == 1 && vector->front().is_array()) vector = &vector->front().as_array();
    for (const auto& number : *vector) {
      if (!number.is_number()) return Failure{"embed reply with a vector that is not numbers"};
    }
    if (filled[index]) return Failure{"embed reply with a repeated index"};
    filled[index] = true;
    batch.vectors[index] = std::move(*vector);
  }
  if (const auto* usage = object.if_contains("usage"); usage && usage->is_object()) {
    if (const auto* tokens = usage->get_object().if_contains("total_tokens");
        tokens && tokens->is_int64()) {
      batch.total_tokens = tokens->get_int64();
    }
  }
  return batch;
}

std::string EmbeddingListJson(const std::vector<json::Array>& vectors, std::string_view model,
                              std::int64_t tokens, bool base64) {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("object");
  writer.String("list");
  writer.Key("data");
  writer.BeginArray();
  std::string bytes;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    writer.BeginObject();
    writer.Key("object");
    writer.String("embedding");
    writer.Key("index");
    writer.Integer(static_cast<std::int64_t>(i));
    writer.Key("embedding");
    if (base64) {
      bytes.clear();
      for (const auto& number : vectors[i]) {
        const auto value = static_cast<float>(number.to_number<double>());
        auto bits = std::bit_cast<std::uint32_t>(value);
        for (int byte = 0; byte < 4; ++byte, bits >>= 8) bytes += static_cast<char>(bits & 0xFF);
      }
      writer.String(Base64Encode(bytes));
    } else {
      writer.BeginArray();
      for (const auto& number : vectors[i]) writer.Generic(number);
      writer.EndArray();
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("model");
  writer.String(model);
  writer.Key("usage");
  writer.BeginObject();
  writer.Key("prompt_tokens");
  writer.Integer(tokens);
  writer.Key("total_tokens");
  writer.Integer(tokens);
  writer.EndObject();
  writer.EndObject();
  return out;
}

}  // namespace gw
