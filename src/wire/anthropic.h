// The Messages-API side of the wire (Anthropic's HTTP API): the client's request, checked as that
// API checks it, the message object and its content blocks, usage, and the error envelope.
// Field order is the order fields are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "wire/chat.h"

namespace gw {

// A request as read: the shapes every member must have are checked here; the blocks of the
// messages, the system prompt and the tools stay JSON for the conversion, each a checked object
// with a string "type" (tools: a string "name").
struct AnthropicRequest {
  std::string model;
  json::Value system;    // null, a string, or a list of text blocks
  json::Array messages;  // {"role": "user" | "assistant" | "system", "content": string | [blocks]}
  json::Array tools;     // custom tools {"name","description","input_schema"} and server tools
  json::Value tool_choice;      // null or {"type": "auto" | "any" | "tool" | "none", "name"}
  std::int64_t max_tokens = 0;  // 0: the client set none
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::vector<std::string> stop_sequences;
  bool stream = false;
  std::string thinking;              // "enabled", "adaptive", "disabled" or empty
  std::int64_t thinking_budget = 0;  // with "enabled"
  std::string thinking_display;      // "summarized", "omitted" or empty
  std::string effort;                // output_config.effort
  // output_config.format (or the older beta output_format): {"type":"json_schema","schema":...}
  std::optional<json::Value> output_format;
  // Top-level members this reading does not know (metadata, context_management, ...), by name.
  std::vector<std::string> unread_members;
};

// The request, or what is wrong with it ("messages.0.role: ..."), said as the API says it.
Result<AnthropicRequest> ReadAnthropicRequest(std::string_view body);

// Whether a block carries a "cache_control" mark: a prompt-cache breakpoint.
bool HasCacheControl(const json::Object& block);

struct AnthropicUsage {
  std::int64_t input_tokens = 0;  // the prompt's tokens that were neither read from nor written to
                                  // the cache
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// The upstream's counts in the API's terms: its prompt count holds the cached tokens.
AnthropicUsage AnthropicUsageOf(const UsageInfo& usage);

struct AnthropicBlock {
  enum class Kind { kText, kThinking, kToolUse } kind = Kind::kText;
  std::string text;       // text, or thinking
  std::string signature;  // thinking
  std::string id;         // tool_use
  std::string name;       // tool_use
  std::string input;      // tool_use: a JSON object as this system's writer writes it
};

struct AnthropicMessage {
  std::string id;
  std::string model;
  std::vector<AnthropicBlock> content;
  std::string stop_reason;    // null when empty
  std::string stop_sequence;  // null when empty
  AnthropicUsage usage;
};

void Write(json::Writer& writer, const AnthropicUsage& usage);
void Write(json::Writer& writer, const AnthropicBlock& block);
void Write(json::Writer& writer, const AnthropicMessage& message);

// The error type the API names an error status with (429 rate_limit_error, 529 overloaded_error,
// ...), and the one a failed stream's error code (this system's) stands for.
std::string_view AnthropicErrorType(int status);
std::string_view AnthropicStreamErrorType(std::string_view code);

// {"type":"error","error":{"type":...,"message":...},"request_id":...} (no request_id when empty)
std::string AnthropicErrorJson(std::string_view type, std::string_view message,
                               std::string_view request_id = {});

}  // namespace gw
