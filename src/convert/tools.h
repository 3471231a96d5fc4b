// Tool definitions and tool choice in their upstream form, and the generic-value helpers for tool
// arguments and tool results.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "wire/chat.h"

namespace gw {

struct ConvertedTools {
  std::vector<CortexTool> tools;
  std::optional<CortexToolChoice> choice;  // none for the client's "none"
  bool calls_allowed = true;               // false for "none": calls in the reply are left out
};

// Every tool must have type "function" and a name; otherwise the fixed validation error.
Result<ConvertedTools> ProcessToolsRequest(const std::vector<OpenAITool>& tools,
                                           const std::optional<json::Value>& tool_choice);
std::vector<CortexTool> ConvertOpenAIToolsToCortex(const std::vector<OpenAITool>& tools);
CortexToolChoice ConvertOpenAIToolChoiceToCortex(const std::optional<json::Value>& choice);

// Absent: an empty object; a string: its parsed JSON, or the string when it does not parse;
// anything else unchanged.
json::Value SafeJSONParse(const std::optional<json::Value>& value);
// Tool result content as text: a string as is, the "text" parts of a list joined by blank lines.
std::string ConvertContentArrayToString(const std::optional<json::Value>& content);

}  // namespace gw
