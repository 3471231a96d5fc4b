#include "reply/chat_stream.h"

namespace gw {
namespace {

std::string FallbackId(const ReplySources& sources) {
  return "chatcmpl-" + std::to_string(sources.unix_milliseconds());
}

// Steps that fill a delta from the upstream chunk's delta: role, content, tool calls.
void FillDelta(const UpstreamChunk& chunk, chatStreamState& state, bool tools,
               TranslatedChunk& out) {
  if (!state.roleSent) {
    out.role = true;
    state.roleSent = true;
  }
  if (const ReasoningPiece reasoning = ChunkReasoning(chunk); reasoning.present) {
    out.reasoning = reasoning.text;
    return;
  }
  out.content = chunk.content != nullptr ? chunk.content : chunk.text;
  if (!tools) return;
  ReplyStep step = state.calls.Apply(chunk);
  const auto& calls = state.calls.reply().tool_calls;
  if (step.extended_call) {
    // A piece that names its call and carries input keeps the name in its one entry.
    const std::size_t index = *step.extended_call;
    out.tool_call =
        ToolCallEntry{&calls[index], index, step.named_call == index, std::move(step.arguments)};
  } else if (step.named_call) {
    out.tool_call = ToolCallEntry{&calls[*step.named_call], *step.named_call, true, {}};
  }
}

void WriteDelta(json::Writer& writer, const TranslatedChunk& chunk) {
  writer.BeginObject();
  if (chunk.content != nullptr) {
    writer.Key("content");
    writer.Generic(*chunk.content);
  }
  if (!chunk.reasoning.empty()) {
    writer.Key("reasoning_content");
    writer.String(chunk.reasoning);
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
      writer.String(entry.call->name);
    }
    writer.EndObject();
    writer.Key("id");
    writer.String(entry.call->id);
    writer.Key("index");
    writer.Integer(static_cast<std::int64_t>(entry.index));
    writer.Key("type");
    writer.String("function");
    writer.EndObject();
    writer.EndArray();
  }
  writer.EndObject();
}

// The upstream's usage as it came, with the cached prompt tokens it reports also in the place
// OpenAI clients read them, and Cortex Guard's tokens counted in the total.
void WriteUsage(std::string& out, const json::Value& usage) {
  const auto* counts = usage.is_object() ? &usage.get_object() : nullptr;
  const bool cached = counts != nullptr && counts->contains("cache_read_input_tokens");
  const bool guarded = counts != nullptr && counts->contains("guard_tokens");
  if (!cached && !guarded) {
    json::Writer(out).Generic(usage);
    return;
  }
  const UsageInfo info = UsageFrom(usage);
  json::Object completed = *counts;
  if (cached) {
    completed["prompt_tokens_details"] =
        json::Object{{"cached_tokens", info.CachedTokens.value_or(0)}};
  }
  if (guarded) completed["total_tokens"] = info.TotalTokens;
  json::Writer(out).Generic(completed);
}

constexpr std::string_view kEndFrame = "data: [DONE]\n\n";

}  // namespace

std::optional<TranslatedChunk> TransformSnowflakeChunk(const UpstreamChunk& chunk,
                                                       chatStreamState& state, bool tools) {
  if (!chunk.has_choice) return std::nullopt;
  TranslatedChunk out;
  out.id = chunk.id;
  out.created = chunk.created;
  const bool delta = chunk.has_delta;

  const json::Value* finish = chunk.finish_reason;
  if (finish == nullptr || finish->is_null()) finish = chunk.reply_finish_reason;
  const auto finish_word = [&state] {
    return ChatFinishReason(FinishOf(state.finish, !state.calls.reply().tool_calls.empty()));
  };
  if (finish != nullptr && !finish->is_null()) {
    out.finish = true;
    out.usage = chunk.usage;
    if (finish->is_string()) state.finish = finish->get_string();
    // What arrives beside the finish is kept, not dropped.
    if (delta && !chunk.delta_empty) FillDelta(chunk, state, tools, out);
    out.finish_reason = finish_word();
    return out;
  }
  if (chunk.usage != nullptr && (!delta || chunk.delta_empty)) {
    out.finish = true;
    out.usage = chunk.usage;
    out.finish_reason = finish_word();
    return out;
  }
  if (!delta) return std::nullopt;
  FillDelta(chunk, state, tools, out);
  if (!out.role && out.content == nullptr && out.reasoning.empty() && !out.tool_call) {
    return std::nullopt;
  }
  return out;
}

// A frame up to its "usage" member and closing brace.
void AppendChunkFrameHead(std::string& out, const TranslatedChunk& chunk, std::string_view model,
                          const ReplySources& sources) {
  // A frame per upstream chunk: the fixed keys and brackets go out as they stand (the writer's
  // bytes for them), the values through a writer of their own.
  out += "data: {\"choices\":[{\"delta\":";
  json::Writer delta(out);
  WriteDelta(delta, chunk);
  out += ",\"finish_reason\":";
  if (!chunk.finish) {
    out += "null";
  } else {
    json::Writer(out).String(chunk.finish_reason);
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
}

void AppendChunkFrame(std::string& out, const TranslatedChunk& chunk, std::string_view model,
                      const ReplySources& sources) {
  AppendChunkFrameHead(out, chunk, model, sources);
  if (chunk.finish && chunk.usage_key) {
    out += ",\"usage\":";
    if (chunk.usage != nullptr) {
      WriteUsage(out, *chunk.usage);
    } else {
      out += "null";
    }
  }
  out += "}\n\n";
}

StreamOutcome ChatStreamTranslator::Feed(std::string_view bytes, std::string& frames, bool at_end) {
  reader_.Append(bytes);
  return reader_.Drain(at_end, upstream_error_, [&](const UpstreamChunk& chunk) {
    const bool has_usage =
        chunk.usage != nullptr && chunk.usage->is_object() && !chunk.usage->get_object().empty();
    if (has_usage) usage_ = UsageFrom(*chunk.usage);
    // Usage in a chunk of its own, without a choice, ends the finish frame that waits for it.
    if (!held_finish_.empty()) ReleaseFinish(frames, has_usage ? chunk.usage : nullptr);
    auto translated = TransformSnowflakeChunk(chunk, state_, tools_);
    if (!translated) return true;
    if (reply_id_.empty() && translated->id != nullptr && translated->id->is_string()) {
      reply_id_ = translated->id->get_string();
    }
    if (cutter_.active() && !CutContent(*translated)) return !cutter_.stopped();
    if (translated->finish) finished_ = true;
    if (translated->finish && translated->usage_key &&
        (translated->usage == nullptr || translated->usage->is_null())) {
      AppendChunkFrameHead(held_finish_, *translated, model_, sources_);
      return !cutter_.stopped();
    }
    AppendChunkFrame(frames, *translated, model_, sources_);
    return !cutter_.stopped();
  });
}

void ChatStreamTranslator::ReleaseFinish(std::string& frames, const json::Value* usage) {
  held_finish_ += ",\"usage\":";
  if (usage != nullptr) {
    WriteUsage(held_finish_, *usage);
  } else {
    held_finish_ += "null";
  }
  held_finish_ += "}\n\n";
  frames += held_finish_;
  held_finish_.clear();
  held_finish_.shrink_to_fit();
}

bool ChatStreamTranslator::CutContent(TranslatedChunk& chunk) {
  const bool has_text = chunk.content != nullptr && chunk.content->is_string();
  std::string text;
  if (has_text) text = cutter_.Feed(chunk.content->get_string());
  // The upstream's finish: what was held back is the end of the answer.
  if (chunk.finish && !cutter_.stopped()) text += cutter_.Flush();
  if (cutter_.stopped()) {
    // The answer ends here, with our own finish chunk.
    chunk.finish = false;
    chunk.tool_call.reset();
  }
  if (has_text || !text.empty()) {
    cut_content_ = text;
    chunk.content = text.empty() ? nullptr : &cut_content_;
  }
  return chunk.role || chunk.content != nullptr || !chunk.reasoning.empty() || chunk.tool_call ||
         chunk.finish;
}

void ChatStreamTranslator::Close(std::string& frames) {
  if (closed_) return;
  closed_ = true;
  if (!held_finish_.empty()) ReleaseFinish(frames, nullptr);
  if (!finished_ && cutter_.active() && !cutter_.stopped()) {
    // The body ended without a finish: what was held back is the end of the answer.
    if (const std::string_view held = cutter_.Flush(); !held.empty()) {
      cut_content_ = held;
      TranslatedChunk rest;
      rest.content = &cut_content_;
      AppendChunkFrame(frames, rest, model_, sources_);
    }
  }
  if (!finished_) {
    // Our own finish: clock id and time, no usage key.
    TranslatedChunk closing;
    closing.finish = true;
    closing.usage_key = false;
    closing.finish_reason =
        cutter_.stopped() ? "stop" : ChatFinishReason(FinishOf(state_.finish, has_tool_calls()));
    AppendChunkFrame(frames, closing, model_, sources_);
  }
  if (include_usage_) {
    frames += "data: {\"choices\":[],\"created\":";
    json::Writer(frames).Integer(sources_.unix_seconds());
    frames += ",\"id\":";
    json::Writer(frames).String(reply_id_.empty() ? FallbackId(sources_) : reply_id_);
    frames += ",\"model\":";
    json::Writer(frames).String(model_);
    frames += ",\"object\":\"chat.completion.chunk\",\"usage\":";
    json::Writer usage(frames);
    Write(usage, usage_);
    frames += "}\n\n";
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

ChatCompletionResponse ChatCompletionFrom(const UpstreamReply& reply, std::string_view model,
                                          bool tools, const ReplySources& sources) {
  ChatCompletionResponse response;
  response.ID = reply.id ? *reply.id : FallbackId(sources);
  response.Object = "chat.completion";
  response.Created = sources.unix_seconds();
  response.Model = model;
  ChatCompletionChoice choice;
  choice.Message.Role = "assistant";
  if (!reply.text.empty()) choice.Message.Content = json::Value(reply.text);
  choice.Message.ReasoningContent = reply.reasoning;
  if (tools) {
    for (const auto& call : reply.tool_calls) {
      choice.Message.ToolCalls.push_back(OpenAIToolCall{
          call.id, "function", {call.name, call.arguments.empty() ? "{}" : call.arguments}});
    }
  }
  choice.FinishReason = std::string(
      ChatFinishReason(FinishOf(reply.finish_reason, !choice.Message.ToolCalls.empty())));
  response.Choices.push_back(std::move(choice));
  response.Usage = reply.usage.value_or(UsageInfo{});
  return response;
}

}  // namespace gw
