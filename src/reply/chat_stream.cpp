#include "reply/chat_stream.h"

#include <chrono>
#include <cmath>

#include "convert/tools.h"
#include "core/json_read.h"

namespace gw {
namespace {

std::string FallbackId(const ReplySources& sources) {
  return "chatcmpl-" + std::to_string(sources.unix_milliseconds());
}

// A value taken as text: strings unchanged, anything else as its JSON text.
std::string TextOf(const json::Value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return json::Write(value);
}

const json::Object* FirstChoice(const json::Object& chunk) {
  const auto* choices = chunk.if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return nullptr;
  const auto& first = choices->get_array().front();
  return first.is_object() ? &first.get_object() : nullptr;
}

// Steps that fill a delta from the upstream chunk's delta: role, content, tool calls.
void FillDelta(const UpstreamChunk& chunk, chatStreamState& state, bool tools,
               TranslatedChunk& out) {
  if (!state.roleSent) {
    out.role = true;
    state.roleSent = true;
  }
  out.content = chunk.content != nullptr ? chunk.content : chunk.text;
  if (!tools) return;
  const auto* type = chunk.type;
  if (type == nullptr || !type->is_string() || type->get_string() != "tool_use") return;
  const auto* name = chunk.name;
  const auto* use_id = chunk.tool_use_id;
  const ToolState* opened = nullptr;
  if (name != nullptr && use_id != nullptr) {
    const std::string id = TextOf(*use_id);
    auto [entry, added] = state.toolStates.try_emplace(id);
    if (added) {
      entry->second = ToolState{id, TextOf(*name), state.nextToolIndex, {}};
      ++state.nextToolIndex;
    }
    state.currentToolID = id;
    state.hasToolCalls = true;
    opened = &entry->second;
    out.tool_call = ToolCallEntry{opened, true, {}};
  }
  if (const auto* input = chunk.input) {
    const std::string id = use_id != nullptr ? TextOf(*use_id) : state.currentToolID;
    if (id.empty()) return;
    const auto found = state.toolStates.find(id);
    if (found == state.toolStates.end()) return;
    std::string fragment = NormalizeToolArg(*input);
    found->second.Buffer += fragment;
    // A piece that opens a call and carries input keeps the name in its one entry.
    const bool opening = opened == &found->second;
    out.tool_call = ToolCallEntry{&found->second, opening, std::move(fragment)};
  }
}

void WriteDelta(json::Writer& writer, const TranslatedChunk& chunk) {
  writer.BeginObject();
  if (chunk.content != nullptr) {
    writer.Key("content");
    writer.Generic(*chunk.content);
  }
  if (chunk.role) {
    writer.Key("role");
    writer.String("assistant");
  }
  if (chunk.tool_call) {
    const auto& entry = *chunk.tool_call;
    writer.Key("tool_calls");
    writer.BeginArray();
    writer.BeginObject();
    writer.Key("function");
    writer.BeginObject();
    writer.Key("arguments");
    writer.String(entry.arguments);
    if (entry.opening) {
      writer.Key("name");
      writer.String(entry.call->Name);
    }
    writer.EndObject();
    writer.Key("id");
    writer.String(entry.call->ID);
    writer.Key("index");
    writer.Integer(entry.call->Index);
    writer.Key("type");
    writer.String("function");
    writer.EndObject();
    writer.EndArray();
  }
  writer.EndObject();
}

constexpr std::string_view kEndFrame = "data: [DONE]\n\n";

std::optional<std::int64_t> WholeNumber(const json::Value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) return std::nullopt;
  if (value.is_double()) {
    const double number = value.get_double();
    if (std::trunc(number) == number && std::fabs(number) < 9.2e18)
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TranslatedChunk> TransformSnowflakeChunk(const UpstreamChunk& chunk,
                                                       chatStreamState& state, bool tools) {
  if (!chunk.has_choice) return std::nullopt;
  TranslatedChunk out;
  out.id = chunk.id;
  out.created = chunk.created;
  const bool delta = chunk.has_delta;

  if (const auto* finish = chunk.finish_reason; finish != nullptr && !finish->is_null()) {
    out.finish = true;
    out.finish_reason = finish;
    out.usage = chunk.usage;
    // What arrives beside the finish is kept, not dropped.
    if (delta && !chunk.delta_empty) FillDelta(chunk, state, tools, out);
    return out;
  }
  if (chunk.usage != nullptr && (!delta || chunk.delta_empty)) {
    out.finish = true;
    out.usage = chunk.usage;
    out.default_finish = state.hasToolCalls ? "tool_calls" : "stop";
    return out;
  }
  if (!delta) return std::nullopt;
  FillDelta(chunk, state, tools, out);
  if (!out.role && out.content == nullptr && !out.tool_call) return std::nullopt;
  return out;
}

void AppendChunkFrame(std::string& out, const TranslatedChunk& chunk, std::string_view model,
                      const ReplySources& sources) {
  // A frame per upstream chunk: the fixed keys and brackets go out as they stand (the writer's
  // bytes for them), the values through a writer of their own.
  out += "data: {\"choices\":[{\"delta\":";
  json::Writer delta(out);
  WriteDelta(delta, chunk);
  out += ",\"finish_reason\":";
  if (!chunk.finish) {
    out += "null";
  } else if (chunk.finish_reason != nullptr) {
    json::Writer(out).Generic(*chunk.finish_reason);
  } else {
    json::Writer(out).String(chunk.default_finish);
  }
  out += ",\"index\":0}],\"created\":";
  if (chunk.created != nullptr) {
    json::Writer(out).Generic(*chunk.created);
  } else {
    json::Writer(out).Integer(sources.unix_seconds());
  }
  out += ",\"id\":";
  if (chunk.id != nullptr) {
    json::Writer(out).Generic(*chunk.id);
  } else {
    json::Writer(out).String(FallbackId(sources));
  }
  out += ",\"model\":";
  json::Writer(out).String(model);
  out += ",\"object\":\"chat.completion.chunk\"";
  if (chunk.finish && chunk.usage_key) {
    out += ",\"usage\":";
    if (chunk.usage != nullptr) {
      json::Writer(out).Generic(*chunk.usage);
    } else {
      out += "null";
    }
  }
  out += "}\n\n";
}

StreamOutcome ChatStreamTranslator::Feed(std::string_view bytes, std::string& frames, bool at_end) {
  reader_.Append(bytes);
  return reader_.Drain(at_end, upstream_error_, [&](const UpstreamChunk& chunk) {
    const auto translated = TransformSnowflakeChunk(chunk, state_, tools_);
    if (!translated) return;
    if (translated->finish) finished_ = true;
    if (translated->usage != nullptr && translated->usage->is_object() &&
        !translated->usage->get_object().empty()) {
      usage_ = UsageFrom(*translated->usage);
    }
    AppendChunkFrame(frames, *translated, model_, sources_);
  });
}

void ChatStreamTranslator::Close(std::string& frames) {
  if (closed_) return;
  closed_ = true;
  if (!finished_) {
    // Our own finish: clock id and time, no usage key.
    TranslatedChunk closing;
    closing.finish = true;
    closing.usage_key = false;
    closing.default_finish = state_.hasToolCalls ? "tool_calls" : "stop";
    AppendChunkFrame(frames, closing, model_, sources_);
  }
  frames += kEndFrame;
}

void ChatStreamTranslator::Fail(std::string& frames, std::string_view message,
                                std::string_view code) {
  if (closed_) return;
  if (finished_) {
    Close(frames);  // the answer was complete; nothing was lost
    return;
  }
  closed_ = true;
  frames += "data: ";
  json::Writer writer(frames);
  writer.BeginObject();
  writer.Key("error");
  writer.BeginObject();
  writer.Key("message");
  writer.String(message);
  writer.Key("type");
  writer.String("server_error");
  writer.Key("code");
  writer.String(code);
  writer.EndObject();
  writer.EndObject();
  frames += "\n\n";
  frames += kEndFrame;
}

UsageInfo UsageFrom(const json::Value& usage) {
  UsageInfo info;
  if (!usage.is_object()) return info;
  const auto& object = usage.get_object();
  const auto take = [&](std::string_view key, std::int64_t& target) {
    if (const auto* value = object.if_contains(key)) {
      if (auto number = WholeNumber(*value)) target = *number;
    }
  };
  take("prompt_tokens", info.PromptTokens);
  take("completion_tokens", info.CompletionTokens);
  take("total_tokens", info.TotalTokens);
  return info;
}

bool ChatAggregator::Feed(std::string_view bytes) {
  if (failed_ || ended_) return !failed_;
  if (form_ == Form::kUnknown) {
    const auto first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      document_.append(bytes);  // blank so far: keep it for whichever form follows
      return true;
    }
    form_ = bytes[first] == '{' ? Form::kDocument : Form::kStream;
    if (form_ == Form::kStream) {
      reader_.Append(document_);
      document_.clear();
    }
  }
  if (form_ == Form::kDocument) {
    document_.append(bytes);
    return true;
  }
  reader_.Append(bytes);
  return Consume(false);
}

void ChatAggregator::TakeUsage(const json::Object& document) {
  TakeUsage(document.if_contains("usage"));
}

void ChatAggregator::TakeUsage(const json::Value* usage) {
  if (usage != nullptr && usage->is_object() && !usage->get_object().empty())
    usage_ = UsageFrom(*usage);
}

bool ChatAggregator::Consume(bool at_end) {
  using Kind = UpstreamChunkReader::Event::Kind;
  for (;;) {
    auto event = reader_.Next(at_end);
    switch (event.kind) {
      case Kind::kNeedMore:
        return true;
      case Kind::kDone:
        ended_ = true;
        return true;
      case Kind::kTooLong:
        failed_ = true;
        return false;
      case Kind::kError:
        failed_ = true;
        upstream_error_ = std::move(event.error);
        return false;
      case Kind::kSkipped:
        continue;
      case Kind::kChunk:
        break;
    }
    if (!id_ && event.chunk->has_choices) {
      id_ = event.chunk->id != nullptr ? TextOf(*event.chunk->id) : FallbackId(sources_);
    }
    TakeUsage(event.chunk->usage);
    const auto translated = TransformSnowflakeChunk(*event.chunk, state_, tools_);
    if (translated && translated->content != nullptr && translated->content->is_string()) {
      text_ += translated->content->get_string();
    }
  }
}

Result<ChatCompletionResponse> ChatAggregator::FromDocument() {
  auto parsed = json::Parse(document_);
  if (!parsed || !parsed->is_object()) return Failure{"invalid upstream document"};
  const auto& document = parsed->get_object();
  if (auto error = DocumentError(document)) {
    upstream_error_ = std::move(*error);
    return Failure{upstream_error_};
  }
  if (const auto* id = document.if_contains("id")) id_ = TextOf(*id);
  TakeUsage(document);
  std::vector<OpenAIToolCall> calls;
  if (const json::Object* choice = FirstChoice(document)) {
    const auto* message = choice->if_contains("message");
    if (message != nullptr && message->is_object()) {
      const auto& fields = message->get_object();
      if (const auto* content = fields.if_contains("content"); content && content->is_string()) {
        text_ = std::string(content->get_string());
      }
      if (const auto* tool_calls = fields.if_contains("tool_calls");
          tool_calls && tool_calls->is_array()) {
        for (const auto& call : tool_calls->get_array()) {
          if (!call.is_object()) continue;
          const auto& object = call.get_object();
          OpenAIToolCall converted{"", "function", {}};
          if (const auto* id = object.if_contains("id")) converted.ID = TextOf(*id);
          if (const auto* function = object.if_contains("function");
              function && function->is_object()) {
            const auto& f = function->get_object();
            if (const auto* name = f.if_contains("name")) converted.Function.Name = TextOf(*name);
            if (const auto* arguments = f.if_contains("arguments")) {
              converted.Function.Arguments = NormalizeToolArg(*arguments);
            }
          }
          if (tools_) calls.push_back(std::move(converted));
        }
      }
      if (const auto* list = fields.if_contains("content_list"); list && list->is_array()) {
        for (const auto& element : list->get_array()) {
          if (!element.is_object()) continue;
          const auto& object = element.get_object();
          const auto* type = object.if_contains("type");
          if (type == nullptr || !type->is_string() || type->get_string() != "tool_use") continue;
          const auto* use = object.if_contains("tool_use");
          const json::Object& source = use && use->is_object() ? use->get_object() : object;
          OpenAIToolCall converted{"", "function", {}};
          if (const auto* id = source.if_contains("tool_use_id")) converted.ID = TextOf(*id);
          if (const auto* name = source.if_contains("name"))
            converted.Function.Name = TextOf(*name);
          if (const auto* input = source.if_contains("input"))
            converted.Function.Arguments = NormalizeToolArg(*input);
          if (tools_) calls.push_back(std::move(converted));
        }
      }
    }
  }
  for (auto& call : calls) {
    if (call.Function.Arguments.empty()) call.Function.Arguments = "{}";
  }
  return Completion(std::move(calls));
}

ChatCompletionResponse ChatAggregator::Completion(std::vector<OpenAIToolCall> calls) const {
  ChatCompletionResponse response;
  response.ID = id_ ? *id_ : FallbackId(sources_);
  response.Object = "chat.completion";
  response.Created = sources_.unix_seconds();
  response.Model = model_;
  ChatCompletionChoice choice;
  choice.Message.Role = "assistant";
  if (!text_.empty()) choice.Message.Content = json::Value(text_);
  choice.FinishReason = calls.empty() ? "stop" : "tool_calls";
  choice.Message.ToolCalls = std::move(calls);
  response.Choices.push_back(std::move(choice));
  response.Usage = usage_;
  return response;
}

Result<ChatCompletionResponse> ChatAggregator::Finish() {
  if (form_ == Form::kDocument) return FromDocument();
  if (form_ == Form::kUnknown) {
    reader_.Append(document_);
    document_.clear();
  }
  if (!failed_ && !ended_) Consume(true);
  if (failed_) {
    if (!upstream_error_.empty()) return Failure{upstream_error_};
    return Failure{std::string(kLineTooLong)};
  }
  std::vector<OpenAIToolCall> calls;
  for (std::int64_t index = 0; index < state_.nextToolIndex; ++index) {
    for (const auto& [id, call] : state_.toolStates) {
      if (call.Index != index) continue;
      calls.push_back(OpenAIToolCall{
          call.ID, "function", {call.Name, call.Buffer.empty() ? "{}" : call.Buffer}});
    }
  }
  return Completion(std::move(calls));
}

}  // namespace gw
