#include "wire/responses.h"

#include "core/json_read.h"

namespace gw {
namespace {

using json::FieldReader;
using json::Value;

Status ReadResponseInput(Value& value, ResponseInput& input) {
  static constexpr std::array<FieldReader<ResponseInput>, 11> kFields = {{
      {"type", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Type); }},
      {"role", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Role); }},
      {"content", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Content); }},
      {"call_id", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.CallID); }},
      {"output", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Output); }},
      {"name", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Name); }},
      {"namespace", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Namespace); }},
      {"arguments", [](Value& v, ResponseInput& r) { return json::ReadText(v, r.Arguments); }},
      {"result", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Result); }},
      {"summary", [](Value& v, ResponseInput& r) { return json::ReadAny(v, r.Summary); }},
      {"encrypted_content",
       [](Value& v, ResponseInput& r) { return json::ReadText(v, r.EncryptedContent); }},
  }};
  return json::ReadRecord(value, input, kFields, "ResponseInput");
}

Status ReadToolNamespace(Value& value, ToolNamespace& space) {
  static constexpr std::array<FieldReader<ToolNamespace>, 2> kFields = {{
      {"name", [](Value& v, ToolNamespace& r) { return json::ReadText(v, r.Name); }},
      {"tools",
       [](Value& v, ToolNamespace& r) {
         return json::ReadList<OpenAITool>(v, r.Tools, ReadOpenAITool);
       }},
  }};
  return json::ReadRecord(value, space, kFields, "ToolNamespace");
}

// The namespace entries of a tool list, read before the list itself is (which reads them as
// tools without functions).
Status ReadNamespaces(Value& tools, std::vector<ToolNamespace>& out) {
  out.clear();
  if (!tools.is_array()) return Ok();
  for (auto& tool : tools.get_array()) {
    if (!tool.is_object()) continue;
    const auto* type = tool.get_object().if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "namespace") continue;
    ToolNamespace space;
    if (auto read = ReadToolNamespace(tool, space); !read) return read;
    out.push_back(std::move(space));
  }
  return Ok();
}

// Keeps a copy of a request value for the response to repeat; null counts as absent.
void Echo(const Value& value, std::optional<Value>& out) {
  if (value.is_null()) {
    out.reset();
  } else {
    out = value;
  }
}

template <std::optional<Value> ResponseEcho::*kMember>
Status EchoOnly(Value& value, ResponseRequest& request) {
  Echo(value, request.Echo.*kMember);
  return Ok();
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
  static constexpr std::array<FieldReader<ResponseRequest>, 16> kFields = {{
      {"model", [](Value& v, ResponseRequest& r) { return json::ReadText(v, r.Model); }},
      {"input",
       [](Value& v, ResponseRequest& r) -> Status {
         if (v.is_string()) {
           r.Input.clear();
           r.Input.push_back({"message", "user", std::move(v), {}, {}, {}, {}, {}, {}, {}, {}});
           return Ok();
         }
         return json::ReadList<ResponseInput>(v, r.Input, ReadResponseInput);
       }},
      {"instructions",
       [](Value& v, ResponseRequest& r) {
         Echo(v, r.Echo.instructions);
         return json::ReadText(v, r.Instructions);
       }},
      {"reasoning_effort",
       [](Value& v, ResponseRequest& r) { return json::ReadText(v, r.ReasoningEffort); }},
      {"prompt_cache_options",
       [](Value& v, ResponseRequest& r) {
         r.PromptCacheMode = PromptCacheMode(v);
         return Ok();
       }},
      {"stream", [](Value& v, ResponseRequest& r) { return json::ReadFlag(v, r.Stream); }},
      {"tools",
       [](Value& v, ResponseRequest& r) -> Status {
         Echo(v, r.Echo.tools);
         if (auto read = ReadNamespaces(v, r.Namespaces); !read) return read;
         return json::ReadList<OpenAITool>(v, r.Tools, ReadOpenAITool);
       }},
      {"tool_choice",
       [](Value& v, ResponseRequest& r) {
         Echo(v, r.Echo.tool_choice);
         return json::ReadAny(v, r.ToolChoice);
       }},
      {"max_tokens",
       [](Value& v, ResponseRequest& r) { return json::ReadInteger(v, r.MaxTokens); }},
      {"temperature",
       [](Value& v, ResponseRequest& r) {
         Echo(v, r.Echo.temperature);
         return json::ReadNumber(v, r.Temperature);
       }},
      {"max_output_tokens",
       [](Value& v, ResponseRequest& r) {
         Echo(v, r.Echo.max_output_tokens);
         return json::ReadInteger(v, r.MaxOutputTokens);
       }},
      {"metadata", EchoOnly<&ResponseEcho::metadata>},
      {"parallel_tool_calls", EchoOnly<&ResponseEcho::parallel_tool_calls>},
      {"reasoning", EchoOnly<&ResponseEcho::reasoning>},
      {"text", EchoOnly<&ResponseEcho::text>},
      {"top_p",
       [](Value& v, ResponseRequest& r) {
         Echo(v, r.Echo.top_p);
         return json::ReadOptionalNumber(v, r.TopP);
       }},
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
  if (!part.Annotations.empty() || part.Type == "output_text") {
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
  if (output.Summary) WriteParts(writer, "summary", *output.Summary);
  if (output.EncryptedContent) {
    writer.Key("encrypted_content");
    writer.String(*output.EncryptedContent);
  }
  if (output.Arguments) {
    writer.Key("arguments");
    writer.String(*output.Arguments);
    writer.Key("call_id");
    writer.String(output.CallID);
    writer.Key("name");
    writer.String(output.Name);
    if (!output.Namespace.empty()) {
      writer.Key("namespace");
      writer.String(output.Namespace);
    }
  }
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
  static const ResponseEcho kSilent;
  const ResponseEcho& echo = response.Echo != nullptr ? *response.Echo : kSilent;
  const auto null_key = [&](std::string_view key) {
    writer.EscapedKey(key);
    writer.Null();
  };
  // The request's value, else the API's default (JSON text).
  const auto echoed = [&](std::string_view key, const std::optional<json::Value>& value,
                          std::string_view fallback) {
    writer.EscapedKey(key);
    if (value) {
      writer.Generic(*value);
    } else {
      writer.Raw(fallback);
    }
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
  writer.Key("incomplete_details");
  if (response.IncompleteReason.empty()) {
    writer.Null();
  } else {
    writer.BeginObject();
    writer.Key("reason");
    writer.String(response.IncompleteReason);
    writer.EndObject();
  }
  echoed("instructions", echo.instructions, "null");
  echoed("max_output_tokens", echo.max_output_tokens, "null");
  null_key("max_tool_calls");
  echoed("metadata", echo.metadata, "{}");
  writer.Key("output");
  if (response.Output) {
    writer.BeginArray();
    for (const auto& output : *response.Output) Write(writer, output);
    writer.EndArray();
  } else {
    writer.Null();
  }
  echoed("parallel_tool_calls", echo.parallel_tool_calls, "true");
  null_key("previous_response_id");
  null_key("prompt_cache_key");
  echoed("reasoning", echo.reasoning, R"({"effort":null,"summary":null})");
  if (!response.SafetyIdentifier.empty()) {
    writer.Key("safety_identifier");
    writer.String(response.SafetyIdentifier);
  }
  writer.Key("service_tier");
  writer.String(response.ServiceTier);
  writer.Key("store");
  writer.Bool(response.Store);
  echoed("temperature", echo.temperature, "1");
  echoed("text", echo.text, R"({"format":{"type":"text"},"verbosity":"medium"})");
  echoed("tool_choice", echo.tool_choice, R"("auto")");
  echoed("tools", echo.tools, "[]");
  writer.Key("top_logprobs");
  writer.Integer(response.TopLogprobs);
  echoed("top_p", echo.top_p, "1");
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
