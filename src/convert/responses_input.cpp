#include "convert/responses_input.h"

#include <algorithm>
#include <set>

#include "core/json.h"

namespace gw {
namespace {

bool IsOutputKind(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output" ||
         type == "mcp_tool_call_output";
}

std::optional<json::Value> Text(std::string text) { return json::Value(std::move(text)); }

bool IsImagePart(const json::Value& part) {
  if (!part.is_object()) return false;
  const auto* type = part.get_object().if_contains("type");
  return type != nullptr && type->is_string() && type->get_string() == "input_image";
}

// A part that is more than its text: an image, or a prompt-cache breakpoint (GPT-5.6's explicit
// prompt caching).
bool IsRichPart(const json::Value& part) {
  return IsImagePart(part) ||
         (part.is_object() && part.get_object().contains("prompt_cache_breakpoint"));
}

// A list with images or breakpoints in the chat API's parts, which the chat route's rules and
// limits then take as they take its own: texts as text parts, each input_image (a data or web URL)
// as an image_url part with its detail, each with its breakpoint.
json::Array ChatParts(const json::Array& parts) {
  json::Array converted;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const auto& fields = part.get_object();
    json::Object chat_part;
    if (IsImagePart(part)) {
      const auto* url = fields.if_contains("image_url");
      if (url == nullptr || !url->is_string()) continue;  // a file id: nothing to fetch it from
      json::Object image{{"url", *url}};
      if (const auto* detail = fields.if_contains("detail"); detail && detail->is_string()) {
        image["detail"] = *detail;
      }
      chat_part = json::Object{{"type", "image_url"}, {"image_url", std::move(image)}};
    } else if (const auto* text = fields.if_contains("text"); text && text->is_string()) {
      chat_part = json::Object{{"type", "text"}, {"text", *text}};
    } else {
      continue;
    }
    if (const auto* breakpoint = fields.if_contains("prompt_cache_breakpoint")) {
      chat_part["prompt_cache_breakpoint"] = *breakpoint;
    }
    converted.push_back(std::move(chat_part));
  }
  return converted;
}

// Message content by kind: strings as they are, the text parts of a list joined (with images or
// cache breakpoints, the chat API's parts), an object's tool calls and text, anything else as its
// JSON text.
void FillMessage(const ResponseInput& item, OpenAIMessage& message) {
  if (!item.Content) return;
  const json::Value& content = *item.Content;
  if (content.is_string()) {
    message.Content = content;
  } else if (content.is_array() &&
             std::any_of(content.get_array().begin(), content.get_array().end(), IsRichPart)) {
    message.Content = json::Value(ChatParts(content.get_array()));
  } else if (content.is_array()) {
    std::string joined;
    for (const auto& part : content.get_array()) {
      if (!part.is_object()) continue;
      if (const auto* text = part.get_object().if_contains("text"); text && text->is_string()) {
        joined += text->get_string();
      }
    }
    message.Content = Text(std::move(joined));
  } else if (content.is_object()) {
    const auto& object = content.get_object();
    if (const auto* calls = object.if_contains("tool_calls"); calls && calls->is_array()) {
      for (const auto& call : calls->get_array()) {
        if (!call.is_object()) continue;
        const auto& fields = call.get_object();
        OpenAIToolCall converted;
        const auto take = [](const json::Object& from, std::string_view key, std::string& into) {
          if (const auto* value = from.if_contains(key); value && value->is_string())
            into = value->get_string();
        };
        take(fields, "id", converted.ID);
        take(fields, "type", converted.Type);
        if (const auto* function = fields.if_contains("function");
            function && function->is_object()) {
          take(function->get_object(), "name", converted.Function.Name);
          take(function->get_object(), "arguments", converted.Function.Arguments);
        }
        message.ToolCalls.push_back(std::move(converted));
      }
    }
    if (const auto* id = object.if_contains("tool_call_id"); id && id->is_string())
      message.ToolCallID = id->get_string();
    std::string text;
    if (const auto* value = object.if_contains("text")) {
      if (value->is_string()) text = value->get_string();
    } else if (const auto* inner = object.if_contains("content"); inner && inner->is_string()) {
      text = inner->get_string();
    }
    message.Content = Text(std::move(text));
  } else {
    message.Content = Text(json::Write(content));
  }
}

std::optional<json::Value> OutputContent(const std::optional<json::Value>& output) {
  if (!output) return std::nullopt;
  if (output->is_string()) return *output;
  if (output->is_object()) {
    if (const auto* content = output->get_object().if_contains("content");
        content && content->is_string()) {
      return *content;
    }
  }
  return Text(json::Write(*output));
}

bool UsableCallName(const std::string& name) { return !name.empty() && !IsExcludedToolName(name); }

bool IsMessage(const ResponseInput& item) {
  return item.Type == "message" || (item.Type.empty() && !item.Role.empty());
}

std::string_view TextOf(const OpenAIMessage& message) {
  return json::TextOf(message.Content ? &*message.Content : nullptr);
}

void AppendParagraph(std::string& into, std::string_view text) {
  if (text.empty()) return;
  if (!into.empty()) into += "\n\n";
  into += text;
}

// The upstream takes one system message, first: `instructions` and the system or developer
// messages that open the conversation become that one message.
void JoinSystemPrompt(const std::string& instructions, std::vector<OpenAIMessage>& conversation) {
  std::string prompt = instructions;
  std::size_t opening = 0;
  while (opening < conversation.size() &&
         (conversation[opening].Role == "system" || conversation[opening].Role == "developer")) {
    AppendParagraph(prompt, TextOf(conversation[opening]));
    ++opening;
  }
  conversation.erase(conversation.begin(),
                     conversation.begin() + static_cast<std::ptrdiff_t>(opening));
  if (prompt.empty()) return;
  OpenAIMessage system;
  system.Role = "system";
  system.Content = json::Value(std::move(prompt));
  conversation.insert(conversation.begin(), std::move(system));
}

// The text of a reasoning item's summary parts, joined by blank lines.
std::string SummaryText(const std::optional<json::Value>& summary) {
  std::string text;
  if (!summary || !summary->is_array()) return text;
  for (const auto& part : summary->get_array()) {
    if (!part.is_object()) continue;
    const auto* value = part.get_object().if_contains("text");
    if (value == nullptr || !value->is_string()) continue;
    AppendParagraph(text, {value->get_string().data(), value->get_string().size()});
  }
  return text;
}

// A reply comes back as separate items (its reasoning, its text, each of its calls); the
// upstream wants them as one assistant turn, and no empty turns.
std::vector<OpenAIMessage> JoinAssistantTurns(std::vector<OpenAIMessage> conversation) {
  std::vector<OpenAIMessage> joined;
  joined.reserve(conversation.size());
  const auto empty_turn = [](const OpenAIMessage& turn) {
    return TextOf(turn).empty() && turn.ToolCalls.empty();
  };
  for (auto& message : conversation) {
    if (message.Role != "assistant") {
      if (!joined.empty() && joined.back().Role == "assistant" && empty_turn(joined.back())) {
        joined.pop_back();  // reasoning alone
      }
      joined.push_back(std::move(message));
      continue;
    }
    const std::string_view text = TextOf(message);
    if (text.empty() && message.ToolCalls.empty() && !message.Reasoning) continue;
    if (joined.empty() || joined.back().Role != "assistant") {
      if (text.empty()) message.Content.reset();
      joined.push_back(std::move(message));
      continue;
    }
    OpenAIMessage& turn = joined.back();
    std::string combined(TextOf(turn));
    AppendParagraph(combined, text);
    if (!combined.empty()) turn.Content = json::Value(std::move(combined));
    for (auto& call : message.ToolCalls) turn.ToolCalls.push_back(std::move(call));
    if (!turn.Reasoning) turn.Reasoning = std::move(message.Reasoning);
  }
  if (!joined.empty() && joined.back().Role == "assistant" && empty_turn(joined.back())) {
    joined.pop_back();
  }
  return joined;
}

}  // namespace

bool IsExcludedToolName(std::string_view name) {
  return name == "update_plan" || name == "view_image";
}

std::vector<OpenAITool> FilterResponseTools(const std::vector<OpenAITool>& tools) {
  std::vector<OpenAITool> kept;
  for (const auto& tool : tools) {
    if (tool.Type != "function" || IsExcludedToolName(tool.Function.GetName())) continue;
    kept.push_back(tool);
  }
  return kept;
}

std::string FlatToolName(std::string_view name_space, std::string_view name) {
  std::string flat;
  flat.reserve(name_space.size() + 2 + name.size());
  const auto append = [&flat](std::string_view part) {
    for (const char c : part) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
      flat += allowed ? c : '_';
    }
  };
  append(name_space);
  flat += "__";
  append(name);
  return flat;
}

ResponseTools UpstreamResponseTools(const ResponseRequest& request) {
  ResponseTools tools{FilterResponseTools(request.Tools), {}};
  for (const auto& space : request.Namespaces) {
    for (const auto& tool : FilterResponseTools(space.Tools)) {
      const std::string& name = tool.Function.GetName();
      if (name.empty()) continue;
      NamespacedFunction function{FlatToolName(space.Name, name), space.Name, name};
      OpenAITool flat = tool;
      flat.Function.Name = function.flat_name;
      tools.upstream.push_back(std::move(flat));
      tools.namespaced.push_back(std::move(function));
    }
  }
  return tools;
}

std::vector<OpenAIMessage> BuildResponsesConversation(const ResponseRequest& request) {
  const auto& input = request.Input;

  // The outputs that end the input, and the calls they answer.
  std::size_t run_start = input.size();
  while (run_start > 0 && IsOutputKind(input[run_start - 1].Type)) --run_start;
  std::set<std::string> pendingCallIDs;
  for (std::size_t i = run_start; i < input.size(); ++i) {
    if (!input[i].CallID.empty()) pendingCallIDs.insert(input[i].CallID);
  }

  std::vector<std::string> declared;
  for (const auto& tool : FilterResponseTools(request.Tools)) {
    if (!tool.Function.GetName().empty()) declared.push_back(tool.Function.GetName());
  }
  std::string fallbackToolName;
  if (std::find(declared.begin(), declared.end(), "shell") != declared.end()) {
    fallbackToolName = "shell";
  } else if (!declared.empty()) {
    fallbackToolName = declared.front();
  }

  const auto call_name = [](const ResponseInput& item) {
    return item.Namespace.empty() ? item.Name : FlatToolName(item.Namespace, item.Name);
  };
  std::vector<OpenAIToolCall> pending;
  for (const auto& item : input) {
    if (item.Type == "function_call" && pendingCallIDs.contains(item.CallID) &&
        UsableCallName(item.Name)) {
      pending.push_back({item.CallID, "function", {call_name(item), item.Arguments}});
    }
  }
  if (pending.empty() && !fallbackToolName.empty()) {
    for (const auto& id : pendingCallIDs)
      pending.push_back({id, "function", {fallbackToolName, "{}"}});
  }

  std::vector<OpenAIMessage> conversation;
  std::vector<OpenAIMessage> held_back;
  for (const auto& item : input) {
    if (item.Type == "function_call") {
      if (pendingCallIDs.contains(item.CallID) || !UsableCallName(item.Name)) continue;
      OpenAIMessage message;
      message.Role = "assistant";
      message.ToolCalls.push_back({item.CallID, "function", {call_name(item), item.Arguments}});
      conversation.push_back(std::move(message));
    } else if (item.Type == "reasoning") {
      // Goes back with the assistant turn it opens; without its opaque value the upstream would
      // refuse it, so it is left out.
      if (item.EncryptedContent.empty()) continue;
      OpenAIMessage message;
      message.Role = "assistant";
      message.Reasoning = CarriedReasoning{SummaryText(item.Summary), item.EncryptedContent};
      conversation.push_back(std::move(message));
    } else if (IsMessage(item)) {
      OpenAIMessage message;
      message.Role = item.Role;
      FillMessage(item, message);
      conversation.push_back(std::move(message));
    } else if (IsOutputKind(item.Type)) {
      OpenAIMessage message;
      message.Role = "tool";
      message.ToolCallID = item.CallID;
      message.Content =
          OutputContent(item.Type == "mcp_tool_call_output" ? item.Result : item.Output);
      (pendingCallIDs.contains(item.CallID) ? held_back : conversation)
          .push_back(std::move(message));
    }
  }
  if (!pending.empty()) {
    OpenAIMessage carrier;
    carrier.Role = "assistant";
    carrier.ToolCalls = std::move(pending);
    conversation.push_back(std::move(carrier));
  }
  for (auto& message : held_back) conversation.push_back(std::move(message));
  JoinSystemPrompt(request.Instructions, conversation);
  return JoinAssistantTurns(std::move(conversation));
}

}  // namespace gw
