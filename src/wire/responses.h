// The responses-API side of the wire: the client's request with its input items, the response
// object with its output items, content parts and usage, and the in-memory record of one streamed
// event. Field order is the order fields are written in.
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

struct ResponseInput {
  std::string Type;  // empty for the short form {"role", "content"}, which is a message
  std::string Role;
  std::optional<json::Value> Content;
  std::string CallID;
  std::optional<json::Value> Output;
  std::string Name;
  std::string Namespace;  // a function call to a function of a tool namespace
  std::string Arguments;
  std::optional<json::Value> Result;
  std::optional<json::Value> Summary;  // a reasoning item's summary parts
  std::string EncryptedContent;        // and the opaque value that continues it
};

// A function of a tool namespace ({"type":"namespace","name","tools"}): the upstream knows it by a
// flat name, the client by the namespace and the function's own name.
struct NamespacedFunction {
  std::string flat_name;
  std::string name_space;
  std::string name;
};

// What a response repeats of its request, as the client wrote it (a member sent as null counts as
// absent); the response writes the API's defaults for what is absent.
struct ResponseEcho {
  std::optional<json::Value> instructions;
  std::optional<json::Value> max_output_tokens;
  std::optional<json::Value> metadata;
  std::optional<json::Value> parallel_tool_calls;
  std::optional<json::Value> reasoning;
  std::optional<json::Value> temperature;
  std::optional<json::Value> text;
  std::optional<json::Value> tool_choice;
  std::optional<json::Value> tools;
  std::optional<json::Value> top_p;
};

// A tool namespace as declared: {"type":"namespace","name","tools":[function tools]}.
struct ToolNamespace {
  std::string Name;
  std::vector<OpenAITool> Tools;
};

struct ResponseRequest {
  std::string Model;
  std::vector<ResponseInput> Input;  // a string input reads as one user message
  std::string Instructions;
  std::string ReasoningEffort;  // read, not used
  bool Stream = false;
  std::vector<OpenAITool> Tools;
  std::vector<ToolNamespace> Namespaces;  // the namespaces among the tools, read apart
  std::optional<json::Value> ToolChoice;
  std::int64_t MaxTokens = 0;        // not a key of the API, read as chat's
  std::int64_t MaxOutputTokens = 0;  // wins over MaxTokens when set
  double Temperature = 0;
  std::optional<double> TopP;
  std::string PromptCacheMode;  // as chat's
  ResponseEcho Echo;            // "text" and "reasoning" are read from here
};

struct ResponseContentPart {
  std::string Type;  // always
  // Omitted when absent. Parts built here always carry it, "" included: stream helpers of the
  // official SDKs append deltas to it and would otherwise start from "undefined".
  std::optional<std::string> Text;
  std::vector<std::string> Logprobs;     // omitted when empty
  std::vector<std::string> Annotations;  // always for "output_text" parts, else omitted when empty
};

struct ResponseOutput {
  std::string ID;      // always
  std::string Type;    // always
  std::string Role;    // omitted when empty
  std::string Status;  // omitted when empty
  // Omitted when absent; an in-progress message item carries an empty list.
  std::optional<std::vector<ResponseContentPart>> Content;
  std::optional<std::vector<ResponseContentPart>> Summary;  // omitted when absent
  std::optional<std::string> EncryptedContent;              // omitted when absent
  // A function call's members, written when `Arguments` is present.
  std::optional<std::string> Arguments;
  std::string CallID;
  std::string Name;
  std::string Namespace;  // omitted when empty
};

struct ResponseInputTokensDetail {
  std::int64_t CachedTokens = 0;  // always
};

struct ResponseOutputTokensDetail {
  std::int64_t ReasoningTokens = 0;  // always
};

struct ResponseUsageInfo {
  std::int64_t InputTokens = 0;                    // always
  ResponseInputTokensDetail InputTokensDetails;    // always
  std::int64_t OutputTokens = 0;                   // always
  ResponseOutputTokensDetail OutputTokensDetails;  // always
  std::int64_t TotalTokens = 0;                    // always
};

// The response object. Its generic members ("max_tool_calls", "previous_response_id",
// "prompt_cache_key", "user") are never given a value by this system and are always written as
// null; "error" is null unless a failed stream fills it.
struct Response {
  std::string ID;
  std::string Object;
  std::int64_t CreatedAt = 0;
  std::string Model;
  std::string Status;
  bool Background = false;
  std::optional<json::Value> Error;
  // Why an "incomplete" response was cut ("max_output_tokens", "content_filter"): written as
  // "incomplete_details":{"reason"}, null when empty.
  std::string IncompleteReason;
  const ResponseEcho* Echo = nullptr;                 // the request's values; defaults when null
  std::optional<std::vector<ResponseOutput>> Output;  // null when absent
  std::string SafetyIdentifier;                       // omitted when empty
  std::string ServiceTier;
  bool Store = false;
  std::int64_t TopLogprobs = 0;
  std::string Truncation;
  std::optional<ResponseUsageInfo> Usage;  // omitted when absent
};

Result<ResponseRequest> ReadResponseRequest(std::string_view body);

void Write(json::Writer& writer, const ResponseContentPart& part);
void Write(json::Writer& writer, const ResponseOutput& output);
void Write(json::Writer& writer, const ResponseUsageInfo& usage);
void Write(json::Writer& writer, const Response& response);

}  // namespace gw
