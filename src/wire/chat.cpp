/*
 * Reads OpenAI-style chat requests into plain records, and writes chat responses, errors and
 * Cortex requests as JSON. Each reader pairs wire names with small storing functions in a table
 * and hands it to json::ReadRecord; nested records are rows that call another reader, so a request
 * leads to its messages and tools, and those to their calls and definitions. Writers share one
 * json::Writer, and each Write overload opens and closes its own object, so an outer one sets a
 * key and then calls the inner. WriteCacheControl and WriteSampling add members only, and need an
 * object that is already open.
 */
#include "wire/chat.h"

#include "core/json_read.h"

namespace gw {
namespace {

using json::FieldReader;
using json::Value;

// Reading --------------------------------------------------------------------------------------

Status ReadToolFunction(Value& value, OpenAIToolFunction& function) {
  // The lambdas capture nothing and get the record as a parameter, so one static table serves each
  // call. The arguments are read as text: they stay a string of JSON and are not parsed here.
  static constexpr std::array<FieldReader<OpenAIToolFunction>, 2> kFields = {{
      {"name", [](Value& v, OpenAIToolFunction& r) { return json::ReadText(v, r.Name); }},
      {"arguments", [](Value& v, OpenAIToolFunction& r) { return json::ReadText(v, r.Arguments); }},
  }};
  return json::ReadRecord(value, function, kFields, "OpenAIToolFunction");
}

// The "function" row returns the status of ReadToolFunction, so a failure inside the nested object
// becomes the failure of that row.
Status ReadToolCall(Value& value, OpenAIToolCall& call) {
  static constexpr std::array<FieldReader<OpenAIToolCall>, 3> kFields = {{
      {"id", [](Value& v, OpenAIToolCall& r) { return json::ReadText(v, r.ID); }},
      {"type", [](Value& v, OpenAIToolCall& r) { return json::ReadText(v, r.Type); }},
      {"function", [](Value& v, OpenAIToolCall& r) { return ReadToolFunction(v, r.Function); }},
  }};
  return json::ReadRecord(value, call, kFields, "OpenAIToolCall");
}

// Reads the nested "function" member of a tool for ReadOpenAITool. The parameters stay a JSON
// object and are not checked as a schema here.
Status ReadToolDefinition(Value& value, OpenAIToolDefinition& definition) {
  static constexpr std::array<FieldReader<OpenAIToolDefinition>, 4> kFields = {{
      {"name", [](Value& v, OpenAIToolDefinition& r) { return json::ReadText(v, r.Name); }},
      {"display_name",
       [](Value& v, OpenAIToolDefinition& r) { return json::ReadText(v, r.DisplayName); }},
      {"description",
       [](Value& v, OpenAIToolDefinition& r) { return json::ReadText(v, r.Description); }},
      {"parameters",
       [](Value& v, OpenAIToolDefinition& r) { return json::ReadObject(v, r.Parameters); }},
  }};
  return json::ReadRecord(value, definition, kFields, "OpenAIToolDefinition");
}

// Writing --------------------------------------------------------------------------------------

void WriteTextList(json::Writer& writer, const std::vector<std::string>& list) {
  // An empty list comes out as [], not null. Callers that want the key left out must test for
  // emptiness before they write it.
  writer.BeginArray();
  for (const auto& text : list) writer.String(text);
  writer.EndArray();
}

void Write(json::Writer& writer, const OpenAIToolCall& call) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(call.ID);
  writer.Key("type");
  writer.String(call.Type);
  writer.Key("function");
  writer.BeginObject();
  writer.Key("name");
  writer.String(call.Function.Name);
  writer.Key("arguments");
  // Written as a JSON string that holds JSON text, not as a nested object, which is the form
  // ReadToolFunction takes in.
  writer.String(call.Function.Arguments);
  writer.EndObject();
  writer.EndObject();
}

void Write(json::Writer& writer, const ImageDetails& details) {
  writer.BeginObject();
  writer.Key("type");
  writer.String(details.Type);
  writer.Key("content");
  // Missing content becomes an empty string, so the key keeps a string value. Making both arms a
  // string_view avoids copying the content.
  writer.String(details.Content ? std::string_view(*details.Content) : std::string_view());
  writer.Key("content_type");
  writer.String(details.ContentType);
  if (!details.Detail.empty()) {
    writer.Key("detail");
    writer.String(details.Detail);
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const CortexToolUse& use) {
  writer.BeginObject();
  writer.Key("tool_use_id");
  writer.String(use.ToolUseID);
  writer.Key("name");
  writer.String(use.Name);
  writer.Key("input");
  // The key is already written, so a missing input must still produce a value, hence the null.
  if (use.Input) {
    writer.Generic(*use.Input);
  } else {
    writer.Null();
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const CortexToolResults& results) {
  writer.BeginObject();
  writer.Key("tool_use_id");
  writer.String(results.ToolUseID);
  writer.Key("name");
  writer.String(results.Name);
  writer.Key("content");
  // Having no content gives null here, not an empty array.
  if (results.Content.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& content : results.Content) {
      writer.BeginObject();
      writer.Key("type");
      writer.String(content.Type);
      writer.Key("text");
      writer.String(content.Text);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const ChatCompletionChoice& choice) {
  writer.BeginObject();
  writer.Key("index");
  writer.Integer(choice.Index);
  writer.Key("message");
  Write(writer, choice.Message);
  writer.Key("finish_reason");
  // The key stays in the output when no reason is set, with null as its value. A reason that is
  // set but empty goes out as an empty string.
  if (choice.FinishReason) {
    writer.String(*choice.FinishReason);
  } else {
    writer.Null();
  }
  writer.EndObject();
}

}  // namespace

// Content goes through ReadAny because it may be a plain string or a list of parts. The table has
// no row for reasoning_content, although Write puts that member out.
Status ReadOpenAIMessage(Value& value, OpenAIMessage& message) {
  static constexpr std::array<FieldReader<OpenAIMessage>, 5> kFields = {{
      {"role", [](Value& v, OpenAIMessage& r) { return json::ReadText(v, r.Role); }},
      {"content", [](Value& v, OpenAIMessage& r) { return json::ReadAny(v, r.Content); }},
      {"tool_calls",
       [](Value& v, OpenAIMessage& r) {
         return json::ReadList<OpenAIToolCall>(v, r.ToolCalls, ReadToolCall);
       }},
      {"tool_call_id", [](Value& v, OpenAIMessage& r) { return json::ReadText(v, r.ToolCallID); }},
      {"name", [](Value& v, OpenAIMessage& r) { return json::ReadText(v, r.Name); }},
  }};
  return json::ReadRecord(value, message, kFields, "OpenAIMessage");
}

// Accepts a tool in nested form, {"type", "function": {...}}, or flat, with name, description and
// parameters at the top. Either way the caller finds the result in tool.Function: a flat {"name":
// "f"} ends with Function.Name "f" and an empty Name.
Status ReadOpenAITool(Value& value, OpenAITool& tool) {
  static constexpr std::array<FieldReader<OpenAITool>, 5> kFields = {{
      {"type", [](Value& v, OpenAITool& r) { return json::ReadText(v, r.Type); }},
      {"function", [](Value& v, OpenAITool& r) { return ReadToolDefinition(v, r.Function); }},
      {"name", [](Value& v, OpenAITool& r) { return json::ReadText(v, r.Name); }},
      {"description", [](Value& v, OpenAITool& r) { return json::ReadText(v, r.Description); }},
      {"parameters", [](Value& v, OpenAITool& r) { return json::ReadObject(v, r.Parameters); }},
  }};
  // Merging waits until the whole record is read, because members can come in any order and the
  // nested form takes precedence.
  if (auto read = json::ReadRecord(value, tool, kFields, "OpenAITool"); !read) return read;
  // The flat form fills what the nested form left empty.
  if (tool.Function.Name.empty() && !tool.Name.empty()) tool.Function.Name = tool.Name;
  // The choice is made field by field, so a nested name can end up with a flat description when
  // the nested form has none.
  if (tool.Function.Description.empty() && !tool.Description.empty()) {
    tool.Function.Description = tool.Description;
  }
  if (!tool.Function.Parameters && tool.Parameters)
    tool.Function.Parameters = std::move(tool.Parameters);
  // The flat fields are emptied whether or not they were used, which leaves a single place to look
  // for the definition. The reset also covers the case where nested parameters won and the flat
  // ones were never moved.
  tool.Name.clear();
  tool.Description.clear();
  tool.Parameters.reset();
  return Ok();
}

// Strings are returned as they are, without quotes, and other non-null values as JSON text. An
// object and a string that already holds that object's JSON therefore both end up as text of the
// object; null gives an empty string.
std::string NormalizeToolArg(const json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return json::Write(value);
}

// Options of an unusable shape give an empty string, not an error, and the mode is not checked
// against a list of known ones.
std::string PromptCacheMode(const json::Value& options) {
  if (!options.is_object()) return {};
  const auto* mode = options.get_object().if_contains("mode");
  if (mode == nullptr || !mode->is_string()) return {};
  return std::string(mode->get_string());
}

// Rows that return the status of a json reader can fail the whole request, while the rows for
// cache options, parallel_tool_calls and stream_options return Ok for odd shapes too. The two
// token limits are kept in separate fields, and neither is preferred here.
Result<ChatCompletionRequest> ReadChatCompletionRequest(std::string_view body) {
  static constexpr std::array<FieldReader<ChatCompletionRequest>, 15> kFields = {{
      {"model", [](Value& v, ChatCompletionRequest& r) { return json::ReadText(v, r.Model); }},
      {"messages",
       [](Value& v, ChatCompletionRequest& r) {
         return json::ReadList<OpenAIMessage>(v, r.Messages, ReadOpenAIMessage);
       }},
      {"stream", [](Value& v, ChatCompletionRequest& r) { return json::ReadFlag(v, r.Stream); }},
      {"tools",
       [](Value& v, ChatCompletionRequest& r) {
         return json::ReadList<OpenAITool>(v, r.Tools, ReadOpenAITool);
       }},
      {"tool_choice",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadAny(v, r.ToolChoice); }},
      {"max_tokens",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadInteger(v, r.MaxTokens); }},
      {"temperature",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadNumber(v, r.Temperature); }},
      {"max_completion_tokens",
       [](Value& v, ChatCompletionRequest& r) {
         return json::ReadInteger(v, r.MaxCompletionTokens);
       }},
      {"top_p",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadOptionalNumber(v, r.TopP); }},
      {"response_format",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadAny(v, r.ResponseFormat); }},
      {"reasoning_effort",
       [](Value& v, ChatCompletionRequest& r) { return json::ReadText(v, r.ReasoningEffort); }},
      {"prompt_cache_options",
       [](Value& v, ChatCompletionRequest& r) {
         // The call is to the free function above; only r.PromptCacheMode is the field. An
         // unusable value leaves the mode empty.
         r.PromptCacheMode = PromptCacheMode(v);
         return Ok();
       }},
      {"stop",
       [](Value& v, ChatCompletionRequest& r) {
         // A single string becomes a list of one, so "END" and ["END"] read the same and later
         // code deals with one shape.
         if (v.is_string()) {
           r.Stop.emplace_back(v.get_string());
           return Ok();
         }
         // Null is settled here and leaves the list empty, so ReadTextList gets only values that
         // are neither null nor a string.
         return v.is_null() ? Ok() : json::ReadTextList(v, r.Stop);
       }},
      {"parallel_tool_calls",
       [](Value& v, ChatCompletionRequest& r) {
         // A value that is not a boolean is passed over, and the field keeps its default.
         if (v.is_bool()) r.ParallelToolCalls = v.get_bool();
         return Ok();
       }},
      {"stream_options",
       [](Value& v, ChatCompletionRequest& r) {
         if (!v.is_object()) return Ok();
         const auto* include = v.get_object().if_contains("include_usage");
         // Only a real JSON true switches this on: a missing member, the number 1 or the string
         // "true" gives false. Options that are not an object leave the field at its default.
         r.IncludeUsage = include != nullptr && include->is_bool() && include->get_bool();
         return Ok();
       }},
  }};
  // The readers take values by non-const reference, so the parsed document is a local they may
  // change. It is not used again after ReadRecord.
  auto document = json::Parse(body);
  if (!document) return Failure{document.error()};
  ChatCompletionRequest request;
  if (auto read = json::ReadRecord(*document, request, kFields, "ChatCompletionRequest"); !read) {
    return Failure{read.error()};
  }
  return request;
}

// Only the role is certain to appear; the other members are left out when empty.
void Write(json::Writer& writer, const OpenAIMessage& message) {
  writer.BeginObject();
  writer.Key("role");
  writer.String(message.Role);
  // Tests whether content is set, not whether it is empty, so a content of "" is still written.
  if (message.Content) {
    writer.Key("content");
    writer.Generic(*message.Content);
  }
  if (!message.ReasoningContent.empty()) {
    writer.Key("reasoning_content");
    writer.String(message.ReasoningContent);
  }
  if (!message.ToolCalls.empty()) {
    writer.Key("tool_calls");
    writer.BeginArray();
    for (const auto& call : message.ToolCalls) Write(writer, call);
    writer.EndArray();
  }
  if (!message.ToolCallID.empty()) {
    writer.Key("tool_call_id");
    writer.String(message.ToolCallID);
  }
  if (!message.Name.empty()) {
    writer.Key("name");
    writer.String(message.Name);
  }
  writer.EndObject();
}

// The total is written as given and not added up from the two counts. CacheWriteTokens, which the
// UsageInfo also carries, is not put out here.
void Write(json::Writer& writer, const UsageInfo& usage) {
  writer.BeginObject();
  writer.Key("prompt_tokens");
  writer.Integer(usage.PromptTokens);
  writer.Key("completion_tokens");
  writer.Integer(usage.CompletionTokens);
  writer.Key("total_tokens");
  writer.Integer(usage.TotalTokens);
  // A known count of 0 still writes the details object; only an unset count leaves it out.
  if (usage.CachedTokens) {
    writer.Key("prompt_tokens_details");
    writer.BeginObject();
    writer.Key("cached_tokens");
    writer.Integer(*usage.CachedTokens);
    writer.EndObject();
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const ChatCompletionResponse& response) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(response.ID);
  writer.Key("object");
  writer.String(response.Object);
  writer.Key("created");
  writer.Integer(response.Created);
  writer.Key("model");
  writer.String(response.Model);
  writer.Key("choices");
  // With no choices the key gets null, whereas a missing usage drops its key altogether.
  if (response.Choices.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& choice : response.Choices) Write(writer, choice);
    writer.EndArray();
  }
  if (response.Usage) {
    writer.Key("usage");
    Write(writer, *response.Usage);
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const ErrorResponse& error) {
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Key("message");
  writer.String(error.Error.Message);
  writer.Key("type");
  writer.String(error.Error.Type);
  writer.Key("code");
  writer.String(error.Error.Code);
  writer.EndObject();
  writer.EndObject();
}

// Adds a key and a fixed value to the object that is open, so it must be called before that
// object's EndObject.
void WriteCacheControl(json::Writer& writer) {
  writer.Key("cache_control");
  writer.Raw(R"({"type":"ephemeral"})");
}

// Each part is written because it is set, not because Type calls for it. Whoever fills the record
// has to make the two agree, as nothing here compares them.
void Write(json::Writer& writer, const CortexContent& content) {
  writer.BeginObject();
  writer.Key("type");
  writer.String(content.Type);
  if (!content.Text.empty()) {
    writer.Key("text");
    writer.String(content.Text);
  }
  if (content.Details) {
    writer.Key("details");
    Write(writer, *content.Details);
  }
  if (content.ToolUse) {
    writer.Key("tool_use");
    Write(writer, *content.ToolUse);
  }
  if (content.ToolResults) {
    writer.Key("tool_results");
    Write(writer, *content.ToolResults);
  }
  if (content.Thinking) {
    writer.Key("thinking");
    writer.Generic(*content.Thinking);
  }
  if (content.Reasoning) {
    writer.Key("reasoning");
    writer.Generic(*content.Reasoning);
  }
  if (content.CacheControl) WriteCacheControl(writer);
  writer.EndObject();
}

// Content and ContentList are tested separately: if both are filled both are written, and if both
// are empty only the role goes out.
void Write(json::Writer& writer, const CortexMessage& message) {
  writer.BeginObject();
  writer.Key("role");
  writer.String(message.Role);
  if (!message.Content.empty()) {
    writer.Key("content");
    writer.String(message.Content);
  }
  if (!message.ContentList.empty()) {
    writer.Key("content_list");
    writer.BeginArray();
    for (const auto& content : message.ContentList) Write(writer, content);
    writer.EndArray();
  }
  writer.EndObject();
}

// The "required" key is written even for a schema that requires nothing, with [] as its value.
void Write(json::Writer& writer, const CortexInputSchema& schema) {
  writer.BeginObject();
  writer.Key("type");
  writer.String(schema.Type);
  writer.Key("properties");
  writer.Generic(schema.Properties);
  writer.Key("required");
  WriteTextList(writer, schema.Required);
  // Each entry becomes a member of the schema itself, beside "properties", not inside a wrapper
  // object. These keys are data, not literals from this code, hence EscapedKey in place of Key.
  for (const auto& definitions : schema.Definitions) {
    writer.EscapedKey(definitions.key());
    writer.Generic(definitions.value());
  }
  writer.EndObject();
}

void Write(json::Writer& writer, const CortexTool& tool) {
  const auto& spec = tool.ToolSpec;
  writer.BeginObject();
  writer.Key("tool_spec");
  writer.BeginObject();
  writer.Key("type");
  writer.String(spec.Type);
  writer.Key("name");
  writer.String(spec.Name);
  writer.Key("description");
  writer.String(spec.Description);
  writer.Key("input_schema");
  Write(writer, spec.InputSchema);
  writer.EndObject();
  // Comes after the EndObject of tool_spec, so the mark lands beside the spec. Moving it up a line
  // would put it inside.
  if (tool.CacheControl) WriteCacheControl(writer);
  writer.EndObject();
}

void Write(json::Writer& writer, const CortexToolChoice& choice) {
  writer.BeginObject();
  writer.Key("type");
  writer.String(choice.Type);
  // Name is a list, so even a single tool name goes out as an array. The key is dropped when there
  // is none.
  if (!choice.Name.empty()) {
    writer.Key("name");
    WriteTextList(writer, choice.Name);
  }
  writer.EndObject();
}

// Temperature is a plain number for which 0 means not set, so a 0 is not written. TopP is
// optional, so a top_p of 0 that was set does go out.
void WriteSampling(json::Writer& writer, const CortexRequest& request) {
  if (request.Temperature != 0) {
    writer.Key("temperature");
    writer.Number(request.Temperature);
  }
  if (request.TopP) {
    writer.Key("top_p");
    writer.Number(*request.TopP);
  }
}

// Empty messages give null while empty tools drop their key, so the two tests are not
// interchangeable.
void Write(json::Writer& writer, const CortexRequest& request) {
  writer.BeginObject();
  writer.Key("model");
  writer.String(request.Model);
  writer.Key("messages");
  if (request.Messages.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& message : request.Messages) Write(writer, message);
    writer.EndArray();
  }
  if (!request.Tools.empty()) {
    writer.Key("tools");
    writer.BeginArray();
    for (const auto& tool : request.Tools) Write(writer, tool);
    writer.EndArray();
  }
  if (request.ToolChoice) {
    writer.Key("tool_choice");
    Write(writer, *request.ToolChoice);
  }
  // Here 0 stands for no limit set, and the key is left out.
  if (request.MaxTokens != 0) {
    writer.Key("max_tokens");
    writer.Integer(request.MaxTokens);
  }
  WriteSampling(writer, request);
  if (request.ResponseSchema) {
    writer.Key("response_format");
    writer.BeginObject();
    writer.Key("type");
    // The type is a constant; the record supplies only the schema, and the whole response_format
    // is missing without one.
    writer.String("json");
    writer.Key("schema");
    writer.GenericInOrder(*request.ResponseSchema);
    writer.EndObject();
  }
  // A budget of 2048 becomes {"anthropic": {"thinking": {"budget_tokens": 2048}}}. The test is for
  // being set, so a budget of 0 would be written too.
  if (request.ThinkingBudget) {
    writer.Key("anthropic");
    writer.BeginObject();
    writer.Key("thinking");
    writer.BeginObject();
    writer.Key("budget_tokens");
    writer.Integer(*request.ThinkingBudget);
    writer.EndObject();
    writer.EndObject();
  }
  // Tested apart from the thinking budget: a request with both set carries an "anthropic" and an
  // "openai" object side by side. An effort of "low" ends up at openai.reasoning.effort.
  if (!request.ReasoningEffort.empty()) {
    writer.Key("openai");
    writer.BeginObject();
    writer.Key("reasoning");
    writer.BeginObject();
    writer.Key("effort");
    writer.String(request.ReasoningEffort);
    writer.EndObject();
    writer.EndObject();
  }
  writer.EndObject();
}

}  // namespace gw
