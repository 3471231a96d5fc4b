// Snowflake's Messages endpoint's event stream (Anthropic's: message_start, content_block_start,
// content_block_delta, content_block_stop, message_delta, message_stop, ping, error) read into the
// chunk form every translator reads, so that OpenAI clients' routes work on Claude through it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "reply/upstream_chunk.h"
#include "reply/upstream_reader.h"
#include "wire/chat.h"

namespace gw {

// Text, thinking (with its signature) and tool uses become the chunk members the inference
// endpoint's stream has for them; the stop reason a finish reason, and the usage (input and cache
// counts from message_start, output from message_delta) one usage object in the upstream's terms.
// Redacted thinking, which OpenAI's shapes cannot carry, and blocks of server tools are passed
// over.
// The longest event the Messages endpoint's stream may hold: a signature or redacted thinking
// comes whole in one line.
inline constexpr std::size_t kMaxMessagesEvent = 1 << 20;

// Thinking: only the reply's first thinking block is read (the reply model holds one, whose
// signature must stay the one the model gave for it).
class MessagesEventDecoder final : public ChunkDecoder {
 public:
  ChunkEvent Decode(std::string_view data) override;
  std::size_t max_line() const override { return kMaxMessagesEvent; }

 private:
  ChunkEvent Emit();
  void SetUsage(const json::Object& usage);

  enum class Block { kOther, kText, kThinking, kToolUse };
  std::vector<Block> blocks_;   // by the event's index
  bool thinking_seen_ = false;  // a thinking block was read: later ones are passed over
  std::vector<std::string> tool_ids_;
  UpstreamChunk chunk_;
  json::Value id_;
  json::Value type_;
  json::Value text_;
  json::Value thinking_;
  json::Value tool_use_id_;
  json::Value name_;
  json::Value input_;
  json::Value finish_;
  json::Value usage_;
  std::int64_t input_tokens_ = 0;
  std::int64_t cache_read_ = 0;
  std::int64_t cache_write_ = 0;
  std::int64_t output_tokens_ = 0;
};

// The usage of an Anthropic usage object in the upstream's terms (the prompt count holds the
// cached tokens, as the other endpoints report it).
UsageInfo UsageOfMessages(const json::Object& usage);

}  // namespace gw
