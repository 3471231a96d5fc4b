// A Messages-API request in the upstream's form. The API's blocks are close to the upstream's
// content items, so the conversion keeps what the client wrote: every block in its place, its
// prompt-cache marks, thinking with its signature. Pure; images referenced by web URL are
// downloaded beforehand and handed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/json.h"
#include "core/result.h"
#include "wire/anthropic.h"
#include "wire/chat.h"
#include "wire/images.h"

namespace gw {

// Removes Claude Code's billing line (a system text block "x-anthropic-billing-header: ...", whose
// value changes on every request) from the system prompt; true when there was one.
bool DropBillingLine(AnthropicRequest& request);

// The web image URLs the conversion will need, each once, in first-use order.
std::vector<std::string> CollectAnthropicImageURLs(const AnthropicRequest& request);

// The system prompt and the messages, in order, not yet fitted to the upstream's role order:
// text and images; tool uses and results (a result's tool name taken from its use, an error
// result marked as one, images in a result placed right after it in the same turn); plain-text
// documents as text; thinking as the "anthropic" item with its signature. Blocks the upstream has
// no form for (redacted thinking, server tool blocks) are left out with a diagnostic; a PDF
// document fails the conversion, since dropping it would change the question.
Result<std::vector<CortexMessage>> ConvertAnthropicConversation(const AnthropicRequest& request,
                                                                const FetchedImages& images,
                                                                Diagnostics& diagnostics);

// The custom tools as function tools for the shared tool conversion, and the names of those the
// client marked as cache breakpoints; tools the API defines itself (web search, bash, the text
// editor, ...) are left out and named.
struct AnthropicTools {
  std::vector<OpenAITool> tools;
  std::vector<std::string> cache_marked;
  std::vector<std::string> left_out;
};
AnthropicTools ConvertAnthropicTools(const AnthropicRequest& request);

// The tool choice in the chat API's terms: "auto", "required" (any), a named function (tool) or
// "none"; nothing when the client set none.
std::optional<json::Value> ChatToolChoice(const json::Value& anthropic_choice);
// Whether the tool choice promises at most one tool use (disable_parallel_tool_use: true).
bool DisablesParallelToolUse(const json::Value& anthropic_choice);

// An estimate of the prompt's tokens that errs high (the upstream has no counting endpoint): one
// token per three bytes of every text, name and key of the system prompt, the messages and the
// tools (tokenizers make about four bytes of English one token, three of code), 1,600 per image
// (the most Claude charges for one), and a few per message and tool for their framing.
std::int64_t EstimateInputTokens(const AnthropicRequest& request);

// Whether the client marked any cache breakpoint itself (system, messages or tools).
bool HasClientCacheMarks(const AnthropicRequest& request);

}  // namespace gw
