// Responses-API input items rebuilt into a chat conversation: tool calls paired with their outputs,
// the outputs that end the input placed right behind one assistant message carrying their calls
// (calls the client did not resend are synthesised), and the tools the upstream cannot run left
// out.
#pragma once

#include <string>
#include <vector>

#include "wire/chat.h"
#include "wire/responses.h"

namespace gw {

// Tool names that are never sent upstream: declared tools, calls and synthesised calls alike.
bool IsExcludedToolName(std::string_view name);

// The function tools the upstream gets: built-in tool types ("web_search", "mcp", ...) and the
// excluded names are left out; a function tool with an empty name stays (and is refused later).
std::vector<OpenAITool> FilterResponseTools(const std::vector<OpenAITool>& tools);

std::vector<OpenAIMessage> BuildResponsesConversation(const ResponseRequest& request);

}  // namespace gw
