// The upstream request in the shape of Snowflake's OpenAI-compatible chat completions endpoint
// (direct, or through its Cortex AI Gateway), written from the same built request that
// inference:complete takes, so that every rule of what the upstream accepts is applied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "models/catalog.h"
#include "wire/chat.h"

namespace gw {

struct ChatCompletionsBody {
  std::string json;
  // What has no place in this shape and was left out, as whole log lines.
  std::vector<std::string> notes;
};

// The body for `request`. It always asks for a stream with a closing usage chunk: whole replies
// are read from the stream too. `max_tool_calls` of 0 means the client allowed no tool call.
ChatCompletionsBody WriteChatCompletionsBody(const CortexRequest& request,
                                             std::size_t max_tool_calls);

}  // namespace gw
