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

// The flat name the upstream knows a namespaced function by: "<namespace>__<name>", with every
// character the upstream refuses in tool names (all but letters, digits, "_" and "-") made "_".
std::string FlatToolName(std::string_view name_space, std::string_view name);

// The tools the upstream gets: the function tools, then the functions of the request's namespaces
// under their flat names (excluded names left out as for plain tools); and those namespaced
// functions, to give their calls back in their namespace.
struct ResponseTools {
  std::vector<OpenAITool> upstream;
  std::vector<NamespacedFunction> namespaced;
};
ResponseTools UpstreamResponseTools(const ResponseRequest& request);

std::vector<OpenAIMessage> BuildResponsesConversation(const ResponseRequest& request);

}  // namespace gw
