// The chat side of the wire: the client's chat-completions request and its reply, the body sent to
// the Cortex inference endpoint, its single-document reply, the error envelope, and the state of
// one tool call under assembly. Field order is the order fields are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "wire/images.h"

namespace gw {

struct OpenAIToolFunction {
  std::string Name;       // always
  std::string Arguments;  // always: the arguments as JSON text
};

struct OpenAIToolCall {
  std::string ID;               // always
  std::string Type;             // always; "function" when built here, not read
  OpenAIToolFunction Function;  // always
};

// Reasoning that goes back upstream with its assistant turn: the text and the opaque value that
// vouches for it (rebuilt from a responses reasoning item; the chat wire has no field for it).
struct CarriedReasoning {
  std::string text;
  std::string opaque;
};

struct OpenAIMessage {
  std::string Role;                       // always
  std::optional<json::Value> Content;     // omitted when absent: text, a list of parts, or nothing
  std::string ReasoningContent;           // omitted when empty; written, never read
  std::vector<OpenAIToolCall> ToolCalls;  // omitted when empty
  std::string ToolCallID;                 // omitted when empty
  std::string Name;                       // omitted when empty; never forwarded
  std::optional<CarriedReasoning> Reasoning;  // never read or written on the chat wire
};

struct OpenAIToolDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::optional<json::Object> Parameters;

  // The tool's name: Name, or DisplayName when Name is empty.
  const std::string& GetName() const { return Name.empty() ? DisplayName : Name; }
};

// A client tool definition. Read in either the nested form {"type","function":{...}} or the flat
// form {"type","name","description","parameters"}; after reading everything is in Function and the
// flat fields are empty, with non-empty nested values winning over flat ones.
struct OpenAITool {
  std::string Type;
  OpenAIToolDefinition Function;
  std::string Name;
  std::string Description;
  std::optional<json::Object> Parameters;
};

struct ChatCompletionRequest {
  std::string Model;
  std::vector<OpenAIMessage> Messages;
  bool Stream = false;
  std::vector<OpenAITool> Tools;
  std::optional<json::Value> ToolChoice;
  std::int64_t MaxTokens = 0;
  std::int64_t MaxCompletionTokens = 0;  // wins over MaxTokens when set
  double Temperature = 0;
  std::optional<double> TopP;
  std::optional<json::Value> ResponseFormat;
  std::string ReasoningEffort;
  // prompt_cache_options.mode ("implicit", the default, or "explicit": only the client's
  // prompt_cache_breakpoint marks), GPT-5.6's explicit prompt caching.
  std::string PromptCacheMode;
  bool IncludeUsage = false;      // stream_options.include_usage: a closing chunk with the usage
  bool ParallelToolCalls = true;  // parallel_tool_calls: false promises one tool call at most
  std::vector<std::string> Stop;  // stop: a string or a list of them
};

// How many tool calls of a reply reach the client: 0 when the client's tool_choice was "none",
// 1 when it asked for one call at a time (the upstream has neither switch), else any number.
inline constexpr std::size_t kAnyToolCalls = static_cast<std::size_t>(-1);

struct UsageInfo {
  std::int64_t PromptTokens = 0;      // always
  std::int64_t CompletionTokens = 0;  // always
  std::int64_t TotalTokens = 0;       // always
  // Prompt tokens read from the prompt cache: written as "prompt_tokens_details" when the upstream
  // reported them.
  std::optional<std::int64_t> CachedTokens;
  // Prompt tokens written to the prompt cache: no OpenAI usage shape has a member for them, so
  // only the Messages API reports them.
  std::int64_t CacheWriteTokens = 0;
};

struct ChatCompletionChoice {
  std::int64_t Index = 0;  // always
  OpenAIMessage Message;   // always
  // The record's "delta" member is never filled by this system, so it is never written.
  std::optional<std::string> FinishReason;  // always; null when unset
};

struct ChatCompletionResponse {
  std::string ID;                             // always
  std::string Object;                         // always
  std::int64_t Created = 0;                   // always
  std::string Model;                          // always
  std::vector<ChatCompletionChoice> Choices;  // always; null when there are none
  std::optional<UsageInfo> Usage;             // omitted when absent
};

struct ErrorDetail {
  std::string Message;  // always
  std::string Type;     // always
  std::string Code;     // always
};

struct ErrorResponse {
  ErrorDetail Error;  // always
};

struct ImageDetails {
  std::string Type;         // always: "base64"
  SharedText Content;       // always: base64 text, shared by every reference to the same image
  std::string ContentType;  // always: such as image/png
  std::string Detail;       // omitted when empty: "auto", "low" or "high", for OpenAI models only
};

struct CortexToolUse {
  std::string ToolUseID;              // always
  std::string Name;                   // always
  std::optional<json::Object> Input;  // always; null when absent
};

struct CortexResultContent {
  std::string Type;  // always
  std::string Text;  // always
};

struct CortexToolResults {
  std::string ToolUseID;                     // always
  std::string Name;                          // always
  std::vector<CortexResultContent> Content;  // always; null when empty
};

struct CortexContent {
  std::string Type;                              // always
  std::string Text;                              // omitted when empty
  std::optional<ImageDetails> Details;           // omitted when absent
  std::optional<CortexToolUse> ToolUse;          // omitted when absent
  std::optional<CortexToolResults> ToolResults;  // omitted when absent
  std::optional<json::Object> Thinking;          // "anthropic" items; omitted when absent
  std::optional<json::Object> Reasoning;         // "openai" items; omitted when absent
  bool CacheControl = false;  // a prompt-cache breakpoint: {"type":"ephemeral"}; else omitted
};

struct CortexMessage {
  std::string Role;                        // always
  std::string Content;                     // omitted when empty
  std::vector<CortexContent> ContentList;  // omitted when empty
};

struct CortexInputSchema {
  std::string Type;                   // always: "object"
  json::Object Properties;            // always
  std::vector<std::string> Required;  // always
  json::Object Definitions;           // "$defs" and "definitions" as the client named them
};

struct CortexToolSpec {
  std::string Type;               // always: "generic"
  std::string Name;               // always
  std::string Description;        // always
  CortexInputSchema InputSchema;  // always
};

struct CortexTool {
  CortexToolSpec ToolSpec;    // always
  bool CacheControl = false;  // a prompt-cache breakpoint: {"type":"ephemeral"}; else omitted
};

struct CortexToolChoice {
  std::string Type;               // always
  std::vector<std::string> Name;  // omitted when empty
};

struct CortexRequest {
  std::string Model;                           // always
  std::vector<CortexMessage> Messages;         // always; null when empty
  std::vector<CortexTool> Tools;               // omitted when empty
  std::optional<CortexToolChoice> ToolChoice;  // omitted when absent
  std::int64_t MaxTokens = 0;                  // omitted when empty
  double Temperature = 0;                      // omitted when empty (0 is never sent)
  std::optional<double> TopP;                  // omitted when absent
  // Structured output: written as {"type":"json","schema":...} with the schema's keys in the
  // client's order; omitted when absent.
  std::optional<json::Value> ResponseSchema;
  std::optional<std::int64_t> ThinkingBudget;  // {"anthropic":{"thinking":{"budget_tokens"}}}
  std::string ReasoningEffort;                 // {"openai":{"reasoning":{"effort"}}}
  // Adaptive thinking at this effort: a form only the Messages endpoint has; never written here.
  std::string AdaptiveEffort;
};

// A tool call's arguments as text: absent (null) "", a string itself (a piece of JSON text as
// the upstream streams it), anything else its compact JSON text.
std::string NormalizeToolArg(const json::Value& value);

// The mode of a prompt_cache_options object ("implicit", "explicit"); empty for anything else.
std::string PromptCacheMode(const json::Value& options);

// Reading. A body of JSON null reads as an empty request.
Result<ChatCompletionRequest> ReadChatCompletionRequest(std::string_view body);
Status ReadOpenAITool(json::Value& value, OpenAITool& tool);
Status ReadOpenAIMessage(json::Value& value, OpenAIMessage& message);

// Writing.
void Write(json::Writer& writer, const OpenAIMessage& message);
void Write(json::Writer& writer, const UsageInfo& usage);
void Write(json::Writer& writer, const ChatCompletionResponse& response);
void Write(json::Writer& writer, const ErrorResponse& error);
void Write(json::Writer& writer, const CortexMessage& message);
void Write(json::Writer& writer, const CortexContent& content);
void Write(json::Writer& writer, const CortexInputSchema& schema);
void Write(json::Writer& writer, const CortexTool& tool);
void Write(json::Writer& writer, const CortexToolChoice& choice);
void Write(json::Writer& writer, const CortexRequest& request);
// A request's temperature (never 0, the mark of none) and top_p, where set: alike on every
// upstream.
void WriteSampling(json::Writer& writer, const CortexRequest& request);

template <class Record>
std::string ToJson(const Record& record) {
  std::string out;
  json::Writer writer(out);
  Write(writer, record);
  return out;
}

}  // namespace gw
