// The responses-API side of the wire: the client's request with its input items, the response
// object with its output items, content parts and usage, and the in-memory record of one streamed
// event. Field order is the order fields are written in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "wire/chat.h"

namespace gw {

struct ResponseInput {
  std::string Type;
  std::string Role;
  std::optional<json::Value> Content;
  std::string CallID;
  std::optional<json::Value> Output;
  std::string Name;
  std::string Arguments;
  std::optional<json::Value> Result;
};

struct ResponseRequest {
  std::string Model;
  std::vector<ResponseInput> Input;  // must be a JSON array; a string fails the read
  std::string ReasoningEffort;       // read, not used
  bool Stream = false;
  std::vector<OpenAITool> Tools;
  std::optional<json::Value> ToolChoice;
  std::int64_t MaxTokens = 0;
  double Temperature = 0;
};

struct ResponseContentPart {
  std::string Type;  // always
  // Omitted when absent. Parts built here always carry it, "" included: stream helpers of the
  // official SDKs append deltas to it and would otherwise start from "undefined".
  std::optional<std::string> Text;
  std::vector<std::string> Logprobs;     // omitted when empty
  std::vector<std::string> Annotations;  // omitted when empty
};

struct ResponseOutput {
  std::string ID;      // always
  std::string Type;    // always
  std::string Role;    // omitted when empty
  std::string Status;  // omitted when empty
  // Omitted when absent; an in-progress message item carries an empty list.
  std::optional<std::vector<ResponseContentPart>> Content;
  std::vector<ResponseContentPart> Summary;  // omitted when empty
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

struct ResponseReasoning {
  std::string Effort;   // always
  std::string Summary;  // always
};

struct ResponseTextFormat {
  std::string Type;  // always
};

struct ResponseTextInfo {
  ResponseTextFormat Format;  // always
  std::string Verbosity;      // omitted when empty
};

// The response object. Its generic members ("error", "incomplete_details", "max_output_tokens",
// "max_tool_calls", "previous_response_id", "prompt_cache_key", "user") are never given a value by
// this system and are always written as null, except "error", which a failed stream fills.
struct Response {
  std::string ID;
  std::string Object;
  std::int64_t CreatedAt = 0;
  std::string Model;
  std::string Status;
  bool Background = false;
  std::optional<json::Value> Error;
  std::optional<std::map<std::string, std::string>> Metadata;  // null when absent
  std::optional<std::vector<ResponseOutput>> Output;           // null when absent
  // Items written after the `Output` records (function calls are generic objects).
  std::vector<json::Value> ExtraOutput;
  bool ParallelToolCalls = false;
  std::optional<ResponseReasoning> Reasoning;  // omitted when absent
  std::string SafetyIdentifier;                // omitted when empty
  std::string ServiceTier;
  bool Store = false;
  double Temperature = 0;
  std::optional<ResponseTextInfo> Text;  // omitted when absent
  std::string ToolChoice;
  std::optional<std::vector<json::Value>> Tools;  // null when absent
  std::int64_t TopLogprobs = 0;
  double TopP = 0;
  std::string Truncation;
  std::optional<ResponseUsageInfo> Usage;  // omitted when absent
};

// One event of the streamed reply, in memory. The event writer picks the keys each event type
// carries; this record's own order and omission rules shape no event that is sent.
struct ResponseEvent {
  std::string Type;
  std::int64_t SequenceNumber = 0;
  std::optional<gw::Response> Response;
  std::int64_t OutputIndex = 0;
  std::optional<ResponseOutput> Item;
  std::string ItemID;
  std::int64_t ContentIndex = 0;
  std::optional<ResponseContentPart> Part;
  std::string Delta;
  std::string Text;
  std::vector<std::string> Logprobs;
  std::string Obfuscation;
};

Result<ResponseRequest> ReadResponseRequest(std::string_view body);

void Write(json::Writer& writer, const ResponseContentPart& part);
void Write(json::Writer& writer, const ResponseOutput& output);
void Write(json::Writer& writer, const ResponseUsageInfo& usage);
void Write(json::Writer& writer, const Response& response);

}  // namespace gw
