#include "wire/responses.h"

#include "core/json_read.h"

namespace gw {
namespace {

using json::FieldReader;
using json::Value;

Status ReadResponseInput(Value& value, ResponseInput& input) {
  static constexpr std::array<FieldReader<ResponseInput>, 8> kFields = {{
      {"type", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Type); }},
      {"role", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Role); }},
      {"content", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Content); }},
      {"call_id", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.CallID); }},
      {"output", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Output); }},
      {"name", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Name); }},
      {"arguments", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Arguments); }},
      {"result", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Result); }},
  }};
  return json::ReadRecord(value, input, kFields, "ResponseInput");
}

void WriteTextList(json::Writer& writer, const std::vector<std::string>& list) {
  writer.BeginArray();
  for (const auto& text : list) writer.String(text);
  writer.EndArray();
}

void WriteParts(json::Writer& writer, std::string_view key,
                const std::vector<ResponseContentPart>& parts) {
  writer.EscapedKey(key);
  writer.BeginArray();
  for (const auto& part : parts) Write(writer, part);
  writer.EndArray();
}

}  // namespace

Result<ResponseRequest> ReadResponseRequest(std::string_view body) {
  static constexpr std::array<FieldReader<ResponseRequest>, 8> kFields = {{
      {"model", [](Value& v, ResponseRequest& r) { return json::ReadText(v, r.Model); }},
      {"input",
       [](Value& v, ResponseRequest& r) {
         return json::ReadList<ResponseInput>(v, r.Input, ReadResponseInput);
       }},
      {"reasoning_effort",
       [](Value& v, ResponseRequest& r) { return json::ReadText(v, r.ReasoningEffort); }},
      {"stream", [](Value& v, ResponseRequest& r) { return json::ReadFlag(v, r.Stream); }},
      {"tools",
       [](Value& v, ResponseRequest& r) {
         return json::ReadList<OpenAITool>(v, r.Tools, ReadOpenAITool);
       }},
      {"tool_choice", [](Value& v, ResponseRequest& r) { return json::ReadAny(v, r.ToolChoice); }},
      {"max_tokens",
       [](Value& v, ResponseRequest& r) { return json::ReadInteger(v, r.MaxTokens); }},
      {"temperature",
       [](Value& v, ResponseRequest& r) { return json::ReadNumber(v, r.Temperature); }},
  }};
  auto document = json::Parse(body);
  if (!document) return Failure{document.error()};
  ResponseRequest request;
  if (auto read = json::ReadRecord(*document, request, kFields, "ResponseRequest"); !read) {
    return Failure{read.error()};
  }
  return request;
}

void Write(json::Writer& writer, const ResponseContentPart& part) {
  writer.BeginObject();
  writer.Key("type");
  writer.String(part.Type);
  if (part.Text) {
    writer.Key("text");
    writer.String(*part.Text);
  }
  if (!part.Logprobs.empty()) {
    writer.Key("logprobs");
    WriteTextList(writer, part.Logprobs);
  }
  if (!part.Annotations.empty()) {
    writer.Key("annotations");
    WriteTextList(writer, part.Annotations);
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const ResponseOutput& output) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(output.ID);
  writer.Key("type");
  writer.String(output.Type);
  if (!output.Role.empty()) {
    writer.Key("role");
    writer.String(output.Role);
  }
  if (!output.Status.empty()) {
    writer.Key("status");
    writer.String(output.Status);
  }
  if (output.Content) WriteParts(writer, "content", *output.Content);
  if (!output.Summary.empty()) WriteParts(writer, "summary", output.Summary);
  writer.EndObject();
}

void Write(json::Writer& writer, const ResponseUsageInfo& usage) {
  writer.BeginObject();
  writer.Key("input_tokens");
  writer.Integer(usage.InputTokens);
  writer.Key("input_tokens_details");
  writer.BeginObject();
  writer.Key("cached_tokens");
  writer.Integer(usage.InputTokensDetails.CachedTokens);
  writer.EndObject();
  writer.Key("output_tokens");
  writer.Integer(usage.OutputTokens);
  writer.Key("output_tokens_details");
  writer.BeginObject();
  writer.Key("reasoning_tokens");
  writer.Integer(usage.OutputTokensDetails.ReasoningTokens);
  writer.EndObject();
  writer.Key("total_tokens");
  writer.Integer(usage.TotalTokens);
  writer.EndObject();
}

void Write(json::Writer& writer, const Response& response) {
  const auto null_key = [&](std::string_view key) {
    writer.EscapedKey(key);
    writer.Null();
  };
  writer.BeginObject();
  writer.Key("id");
  writer.String(response.ID);
  writer.Key("object");
  writer.String(response.Object);
  writer.Key("created_at");
  writer.Integer(response.CreatedAt);
  writer.Key("model");
  writer.String(response.Model);
  writer.Key("status");
  writer.String(response.Status);
  writer.Key("background");
  writer.Bool(response.Background);
  writer.Key("error");
  if (response.Error) {
    writer.Generic(*response.Error);
  } else {
    writer.Null();
  }
  null_key("incomplete_details");
  null_key("max_output_tokens");
  null_key("max_tool_calls");
  writer.Key("metadata");
  if (response.Metadata) {
    writer.BeginObject();
    for (const auto& [key, value] : *response.Metadata) {  // std::map: ascending byte order
      writer.EscapedKey(key);
      writer.String(value);
    }
    writer.EndObject();
  } else {
    writer.Null();
  }
  writer.Key("output");
  if (response.Output) {
    writer.BeginArray();
    for (const auto& output : *response.Output) Write(writer, output);
    for (const auto& extra : response.ExtraOutput) writer.Generic(extra);
    writer.EndArray();
  } else {
    writer.Null();
  }
  writer.Key("parallel_tool_calls");
  writer.Bool(response.ParallelToolCalls);
  null_key("previous_response_id");
  null_key("prompt_cache_key");
  if (response.Reasoning) {
    writer.Key("reasoning");
    writer.BeginObject();
    writer.Key("effort");
    writer.String(response.Reasoning->Effort);
    writer.Key("summary");
    writer.String(response.Reasoning->Summary);
    writer.EndObject();
  }
  if (!response.SafetyIdentifier.empty()) {
    writer.Key("safety_identifier");
    writer.String(response.SafetyIdentifier);
  }
  writer.Key("service_tier");
  writer.String(response.ServiceTier);
  writer.Key("store");
  writer.Bool(response.Store);
  writer.Key("temperature");
  writer.Number(response.Temperature);
  if (response.Text) {
    writer.Key("text");
    writer.BeginObject();
    writer.Key("format");
    writer.BeginObject();
    writer.Key("type");
    writer.String(response.Text->Format.Type);
    writer.EndObject();
    if (!response.Text->Verbosity.empty()) {
      writer.Key("verbosity");
      writer.String(response.Text->Verbosity);
    }
    writer.EndObject();
  }
  writer.Key("tool_choice");
  writer.String(response.ToolChoice);
  writer.Key("tools");
  if (response.Tools) {
    writer.BeginArray();
    for (const auto& tool : *response.Tools) writer.Generic(tool);
    writer.EndArray();
  } else {
    writer.Null();
  }
  writer.Key("top_logprobs");
  writer.Integer(response.TopLogprobs);
  writer.Key("top_p");
  writer.Number(response.TopP);
  writer.Key("truncation");
  writer.String(response.Truncation);
  if (response.Usage) {
    writer.Key("usage");
    Write(writer, *response.Usage);
  }
  null_key("user");
  writer.EndObject();
}

}  // namespace gw
