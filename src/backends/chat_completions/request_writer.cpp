/*
 * Turns a built Cortex request into the JSON of a chat completions call. A first pass over the
 * messages collects the ids of tool calls that have a result; a second writes each message, using
 * that set to decide which calls may be sent. Along the way one Notes object gathers what had to
 * be left out, and it becomes log lines once the JSON is complete. The helpers all append to one
 * writer, so the order of calls is the order of the output.
 */
#include "backends/chat_completions/request_writer.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "backends/blocks.h"
#include "convert/request_options.h"
#include "core/json.h"

namespace gw {
namespace {

// Writes an image as a data URL, such as "data:image/png;base64,AAAA". An image without content
// gives a URL that ends after the comma.
void WriteImagePart(json::Writer& writer, const ImageDetails& image, bool cache_mark) {
  const std::string_view base64 = image.Content ? std::string_view(*image.Content) : "";
  std::string url;
  // The 13 is "data:" (5) and ";base64," (8), so the reserved size is exact and large images are
  // copied without regrowing the string.
  url.reserve(base64.size() + image.ContentType.size() + 13);
  url.append("data:").append(image.ContentType).append(";base64,").append(base64);
  writer.BeginObject();
  writer.Key("type");
  writer.String("image_url");
  writer.Key("image_url");
  writer.BeginObject();
  writer.Key("url");
  writer.String(url);
  if (!image.Detail.empty()) {
    writer.Key("detail");
    writer.String(image.Detail);
  }
  writer.EndObject();
  if (cache_mark) WriteCacheMark(writer);
  writer.EndObject();
}

// Tells which items become content parts: text that is not empty, and images with details.
// WriteContent and HasContent both rely on it, so they cannot disagree about an item.
bool IsPart(const CortexContent& item) {
  return (item.Type == "text" && !item.Text.empty()) || (item.Type == "image" && item.Details);
}

// A message's text and images as content: its plain text as a string, its list of items (text,
// images, prompt-cache marks) as a list of parts.
void WriteContent(json::Writer& writer, const CortexMessage& message) {
  const bool listed = std::any_of(message.ContentList.begin(), message.ContentList.end(), IsPart);
  if (!listed) {
    // Writes no content member at all, which is how an assistant turn made only of tool calls
    // comes out.
    if (message.Content.empty()) return;
    writer.Key("content");
    writer.String(message.Content);
    return;
  }
  writer.Key("content");
  writer.BeginArray();
  // When a message has both plain text and parts, the plain text goes first, without a cache mark.
  if (!message.Content.empty()) WriteTextBlock(writer, message.Content, false);
  for (const auto& item : message.ContentList) {
    if (!IsPart(item)) continue;
    if (item.Type == "text") {
      WriteTextBlock(writer, item.Text, item.CacheControl);
    } else {
      WriteImagePart(writer, *item.Details, item.CacheControl);
    }
  }
  writer.EndArray();
}

// True exactly when WriteContent would write something. A change to one needs the same change in
// the other, or messages without content could be sent.
bool HasContent(const CortexMessage& message) {
  return !message.Content.empty() ||
         std::any_of(message.ContentList.begin(), message.ContentList.end(), IsPart);
}

// Opens {"type":"function","function":{"name":...: the caller adds the function's other members
// and closes both objects.
void BeginFunction(json::Writer& writer, std::string_view name) {
  writer.BeginObject();
  writer.Key("type");
  writer.String("function");
  writer.Key("function");
  writer.BeginObject();
  writer.Key("name");
  writer.String(name);
}

// A tool's result as a message of its own, answering the call by its id.
void WriteToolResult(json::Writer& writer, const CortexToolResults& result, bool cache_mark) {
  writer.BeginObject();
  writer.Key("role");
  writer.String("tool");
  writer.Key("tool_call_id");
  writer.String(result.ToolUseID);
  writer.Key("content");
  // A plain string does for one piece or none, but a cache mark needs a part to sit on, so a
  // marked result is written as a list even when it has a single piece.
  if (result.Content.size() <= 1 && !cache_mark) {
    writer.String(result.Content.empty() ? std::string_view() : result.Content.front().Text);
  } else {
    // Each piece a part of its own; a mark goes on the last, where the cached prefix ends.
    writer.BeginArray();
    // A marked result without pieces still gets one empty text part to carry the mark.
    if (result.Content.empty()) WriteTextBlock(writer, "", cache_mark);
    for (std::size_t i = 0; i < result.Content.size(); ++i) {
      // With three marked pieces, only i = 2 gets the mark.
      WriteTextBlock(writer, result.Content[i].Text, cache_mark && i + 1 == result.Content.size());
    }
    writer.EndArray();
  }
  writer.EndObject();
}

void WriteToolCall(json::Writer& writer, const CortexToolUse& use) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(use.ToolUseID);
  writer.Key("type");
  writer.String("function");
  writer.Key("function");
  writer.BeginObject();
  writer.Key("name");
  writer.String(use.Name);
  writer.Key("arguments");
  // This API wants the arguments as JSON text inside a string, so an input {"path":"a"} is
  // serialised first and then escaped by the writer. A call without input sends "{}".
  writer.String(use.Input ? json::Write(json::Value(*use.Input)) : std::string("{}"));
  writer.EndObject();
  writer.EndObject();
}

// What the two passes share. The ids in answered are views into the request's own strings, so the
// request must stay alive and unchanged while this is in use.
struct Notes {
  // The calls some turn holds a result of: only those can be sent.
  std::set<std::string_view> answered;
  std::size_t unanswered_calls = 0;
  bool reasoning_left_out = false;
  bool cache_marks_left_out = false;
  std::size_t empty_turns = 0;
};

// One message of the built conversation: a user turn's tool results become tool messages ahead of
// what else it says, an assistant's tool uses its tool calls.
void WriteMessage(json::Writer& writer, const CortexMessage& message, Notes& notes) {
  // Results go out before the rest of the user turn because this API expects tool messages
  // directly after the assistant message that made the calls.
  if (message.Role == "user") {
    for (const auto& item : message.ContentList) {
      if (item.ToolResults) WriteToolResult(writer, *item.ToolResults, item.CacheControl);
    }
  }
  const auto answered = [&notes](const CortexContent& item) {
    return item.ToolUse && notes.answered.contains(item.ToolUse->ToolUseID);
  };
  bool has_calls = false;
  for (const auto& item : message.ContentList) {
    if (item.Thinking || item.Reasoning) notes.reasoning_left_out = true;
    // A call without a result is skipped and counted, since the API rejects a conversation that
    // leaves a call unanswered.
    if (item.ToolUse && !answered(item)) ++notes.unanswered_calls;
    if (answered(item)) has_calls = true;
    if (item.ToolUse && item.CacheControl) notes.cache_marks_left_out = true;
  }
  const bool has_content = HasContent(message);
  if (!has_content && !has_calls) {
    // Tool results alone were written above; a turn that held only reasoning has nothing left.
    bool had_results = false;
    for (const auto& item : message.ContentList) had_results = had_results || item.ToolResults;
    // An assistant turn holding just one unanswered call is counted here as well as in
    // unanswered_calls, so it shows up in two notes.
    if (!had_results) ++notes.empty_turns;
    return;
  }
  writer.BeginObject();
  writer.Key("role");
  writer.String(message.Role);
  WriteContent(writer, message);
  // has_calls means at least one call passes the test below, so the array is not empty.
  if (has_calls && message.Role == "assistant") {
    writer.Key("tool_calls");
    writer.BeginArray();
    for (const auto& item : message.ContentList) {
      if (answered(item)) WriteToolCall(writer, *item.ToolUse);
    }
    writer.EndArray();
  }
  writer.EndObject();
}

void WriteTool(json::Writer& writer, const CortexTool& tool) {
  const auto& spec = tool.ToolSpec;
  BeginFunction(writer, spec.Name);
  if (!spec.Description.empty()) {
    writer.Key("description");
    writer.String(spec.Description);
  }
  writer.Key("parameters");
  Write(writer, spec.InputSchema);
  // Closes the function and the object around it, both opened by BeginFunction.
  writer.EndObject();
  writer.EndObject();
}

void WriteToolChoice(json::Writer& writer, const CortexToolChoice& choice) {
  writer.Key("tool_choice");
  if (choice.Type == "tool" && !choice.Name.empty()) {
    // This shape forces one named function; the first of the names is the one asked for.
    BeginFunction(writer, choice.Name.front());
    writer.EndObject();
    writer.EndObject();
    return;
  }
  // Any other choice becomes "auto", including a "tool" choice that names no tool.
  writer.String(choice.Type == "required" ? "required" : "auto");
}

}  // namespace

ChatCompletionsBody WriteChatCompletionsBody(const CortexRequest& request,
                                             std::size_t max_tool_calls) {
  ChatCompletionsBody body;
  json::Writer writer(body.json);
  Notes notes;
  // Has to finish before the first message is written: a result stands in a later turn than its
  // call, so a single pass would reach the call before knowing that it is answered.
  for (const auto& message : request.Messages) {
    for (const auto& item : message.ContentList) {
      if (item.ToolResults) notes.answered.insert(item.ToolResults->ToolUseID);
    }
  }
  writer.BeginObject();
  writer.Key("model");
  writer.String(request.Model);
  writer.Key("messages");
  writer.BeginArray();
  for (const auto& message : request.Messages) WriteMessage(writer, message, notes);
  writer.EndArray();
  // Without tools, tool_choice is left out too, as the API does not accept it alone.
  if (!request.Tools.empty()) {
    writer.Key("tools");
    writer.BeginArray();
    for (const auto& tool : request.Tools) {
      WriteTool(writer, tool);
      if (tool.CacheControl) notes.cache_marks_left_out = true;
    }
    writer.EndArray();
    // A limit of zero overrides the client's choice. The tools are still listed, so the model can
    // make sense of earlier calls but may not make new ones.
    if (max_tool_calls == 0) {
      writer.Key("tool_choice");
      writer.String("none");
    } else if (request.ToolChoice) {
      WriteToolChoice(writer, *request.ToolChoice);
    }
  }
  // Zero stands for no limit given, and the member is left out.
  if (request.MaxTokens != 0) {
    writer.Key("max_completion_tokens");
    writer.Integer(request.MaxTokens);
  }
  WriteSampling(writer, request);
  if (request.ResponseSchema) {
    writer.Key("response_format");
    writer.BeginObject();
    writer.Key("type");
    writer.String("json_schema");
    writer.Key("json_schema");
    writer.BeginObject();
    writer.Key("name");
    writer.String("response");
    writer.Key("schema");
    writer.GenericInOrder(*request.ResponseSchema);
    // The schema was made strict-ready (every property required, no others) for OpenAI models.
    if (IsOpenAIModel(request.Model)) {
      writer.Key("strict");
      writer.Bool(true);
    }
    writer.EndObject();
    writer.EndObject();
  }
  if (!request.ReasoningEffort.empty()) {
    writer.Key("reasoning_effort");
    writer.String(request.ReasoningEffort);
  }
  if (request.ThinkingBudget) {
    writer.Key("reasoning");
    writer.BeginObject();
    writer.Key("max_tokens");
    writer.Integer(*request.ThinkingBudget);
    writer.EndObject();
  }
  // Asks for a stream whatever the client wanted, which matches the upstream_stream flag that
  // WriteUpstreamBody sets for this API. include_usage is needed because a stream reports no token
  // counts otherwise.
  writer.Key("stream");
  writer.Bool(true);
  writer.Key("stream_options");
  writer.Raw(R"({"include_usage":true})");
  writer.EndObject();

  // The two flags give one line each however many items were dropped, while the two counters below
  // put their number in the line.
  if (notes.reasoning_left_out) {
    body.notes.emplace_back(
        "Reasoning carried in the conversation left out: the chat completions endpoint takes none "
        "back");
  }
  if (notes.cache_marks_left_out) {
    body.notes.emplace_back(
        "Prompt-cache marks on tools and tool calls left out: the chat completions endpoint takes "
        "them on message content only");
  }
  if (notes.unanswered_calls != 0) {
    body.notes.push_back("Left out " + std::to_string(notes.unanswered_calls) +
                         " tool call(s) without a result: the chat completions endpoint needs one "
                         "for each");
  }
  if (notes.empty_turns != 0) {
    body.notes.push_back("Left out " + std::to_string(notes.empty_turns) +
                         " turn(s) with nothing the chat completions endpoint takes");
  }
  return body;
}

}  // namespace gw
