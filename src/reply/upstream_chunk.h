// One chunk of the upstream's event stream, read straight into the few members the translators
// use: building a whole JSON tree for every chunk (and looking members up in it) cost about half
// of a streamed reply's work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace gw {

// The members of a chunk the translators read. A member the chunk lacks is a null pointer; one
// sent as null points at a null value. When a key appears twice, the last one counts, as in a
// parsed document. Only the first choice is read.
struct UpstreamChunk {
  const json::Value* id = nullptr;
  const json::Value* created = nullptr;
  const json::Value* usage = nullptr;
  const json::Value* error = nullptr;
  // The reply's finish reason where the API reference puts it, beside "choices".
  const json::Value* reply_finish_reason = nullptr;
  bool has_choices = false;  // "choices" is an array with at least one element
  bool has_choice = false;   // and its first element is an object
  const json::Value* finish_reason = nullptr;
  bool has_delta = false;   // the first choice's "delta" is an object
  bool delta_empty = true;  // with no members at all
  // Members of that delta.
  const json::Value* content = nullptr;
  const json::Value* text = nullptr;
  const json::Value* type = nullptr;
  const json::Value* name = nullptr;
  const json::Value* tool_use_id = nullptr;
  const json::Value* input = nullptr;
  const json::Value* thinking = nullptr;   // "anthropic" deltas: {"thinking"} or {"signature"}
  const json::Value* reasoning = nullptr;  // "openai" deltas: {"summary"} or {"encrypted_content"}
  // Streamed tool calls in the form of the Cortex REST API user guide's example: items
  // {"tool_use_id","name"} then {"input"}, untyped.
  const json::Value* content_list = nullptr;
  // The chat completions endpoint's forms: OpenAI's streamed tool calls ({"index","id",
  // "function":{"name","arguments"}} items) and reasoning text.
  const json::Value* tool_calls = nullptr;
  const json::Value* reasoning_content = nullptr;
};

// Reads chunk after chunk into memory it reuses: values are built only for the members above;
// everything else is checked as JSON and passed over.
class UpstreamChunkParser {
 public:
  enum class Status {
    kChunk,      // an object: `chunk` holds it
    kNull,       // the text "null"
    kNotObject,  // valid JSON of another kind
    kInvalid,    // not JSON; `error` says why
  };

  UpstreamChunkParser();
  ~UpstreamChunkParser();
  UpstreamChunkParser(const UpstreamChunkParser&) = delete;
  UpstreamChunkParser& operator=(const UpstreamChunkParser&) = delete;

  // The chunk stays valid until the next call.
  Status Parse(std::string_view text, const UpstreamChunk*& chunk, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw
