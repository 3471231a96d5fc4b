// The streaming chunk reader against the tree parser: the same verdict on every text, and for an
// object the same kept members (the last of a repeated key, null apart from absent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "reply/upstream_chunk.h"

namespace {

using gw::json::Value;

const Value* Member(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->get_object().if_contains(key);
}

void Same(const Value* streamed, const Value* tree) {
  if ((streamed == nullptr) != (tree == nullptr)) std::abort();
  if (streamed != nullptr && !(*streamed == *tree)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gw::UpstreamChunkParser parser;  // reused across inputs, as a stream reuses it
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const gw::UpstreamChunk* chunk = nullptr;
  std::string error;
  const auto status = parser.Parse(text, chunk, error);
  const auto tree = gw::json::Parse(text);

  using Status = gw::UpstreamChunkParser::Status;
  if (!tree) {
    if (status != Status::kInvalid || error != tree.error()) std::abort();
    return 0;
  }
  if (tree->is_null()) {
    if (status != Status::kNull) std::abort();
    return 0;
  }
  if (!tree->is_object()) {
    if (status != Status::kNotObject) std::abort();
    return 0;
  }
  if (status != Status::kChunk) std::abort();

  const Value* root = &*tree;
  Same(chunk->id, Member(root, "id"));
  Same(chunk->created, Member(root, "created"));
  Same(chunk->usage, Member(root, "usage"));
  Same(chunk->error, Member(root, "error"));
  const Value* choices = Member(root, "choices");
  const bool has_choices = choices && choices->is_array() && !choices->get_array().empty();
  if (chunk->has_choices != has_choices) std::abort();
  const Value* choice = has_choices ? &choices->get_array().front() : nullptr;
  if (chunk->has_choice != (choice != nullptr && choice->is_object())) std::abort();
  if (!chunk->has_choice) choice = nullptr;
  Same(chunk->finish_reason, Member(choice, "finish_reason"));
  const Value* delta = Member(choice, "delta");
  if (delta != nullptr && !delta->is_object()) delta = nullptr;
  if (chunk->has_delta != (delta != nullptr)) std::abort();
  if (delta != nullptr && chunk->delta_empty != delta->get_object().empty()) std::abort();
  Same(chunk->content, Member(delta, "content"));
  Same(chunk->text, Member(delta, "text"));
  Same(chunk->type, Member(delta, "type"));
  Same(chunk->name, Member(delta, "name"));
  Same(chunk->tool_use_id, Member(delta, "tool_use_id"));
  Same(chunk->input, Member(delta, "input"));
  Same(chunk->thinking, Member(delta, "thinking"));
  Same(chunk->reasoning, Member(delta, "reasoning"));
  Same(chunk->tool_calls, Member(delta, "tool_calls"));
  Same(chunk->reasoning_content, Member(delta, "reasoning_content"));
  return 0;
}
