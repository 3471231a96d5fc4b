#include "reply/messages_stream.h"

#include <algorithm>

#include "core/json_read.h"

namespace gw {
namespace {

std::string ToolUseId(const ReplyToolCall& call, const ReplySources& sources) {
  return call.id.empty() ? "toolu_" + std::to_string(sources.unique_number()) : call.id;
}

// "event: <name>\ndata: " — the head of every event frame.
void BeginEvent(std::string& frames, std::string_view name) {
  frames += "event: ";
  frames += name;
  frames += "\ndata: ";
}

void EndEvent(std::string& frames) { frames += "\n\n"; }

// A content_block_delta event of the open block: `delta_head` opens the delta object up to its
// text member's value, which is `text`.
void AppendDelta(std::string& frames, const std::string& prefix, std::string_view delta_head,
                 std::string_view text) {
  frames += prefix;
  frames += delta_head;
  json::AppendEscaped(frames, text);
  frames += "\"}}";
  EndEvent(frames);
}

void AppendUsage(std::string& frames, const UsageInfo& usage) {
  json::Writer writer(frames);
  Write(writer, AnthropicUsageOf(usage));
}

}  // namespace

std::string_view AnthropicStopReason(const UpstreamReply& reply, std::string_view stop_sequence) {
  if (!stop_sequence.empty()) return "stop_sequence";
  switch (FinishOf(reply.finish_reason, !reply.tool_calls.empty())) {
    case FinishKind::kToolCalls:
      return "tool_use";
    case FinishKind::kLength:
      return "max_tokens";
    case FinishKind::kContentFilter:
      return "refusal";
    case FinishKind::kStop:
      break;
  }
  return "end_turn";
}

std::string ToolInputJson(std::string_view arguments, Diagnostics& diagnostics) {
  if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) return "{}";
  auto parsed = json::Parse(arguments);
  if (!parsed || !parsed->is_object()) {
    diagnostics.push_back(
        {"Tool input that is no JSON object given as {}", std::string(arguments)});
    return "{}";
  }
  std::string out;
  json::Writer writer(out);
  writer.GenericInOrder(*parsed);
  return out;
}

AnthropicMessage AnthropicMessageFrom(const UpstreamReply& reply, const std::string& model,
                                      const ReplySources& sources, Diagnostics& diagnostics,
                                      bool thinking_omitted) {
  AnthropicMessage message;
  message.id = "msg_" + std::to_string(sources.unique_number());
  message.model = model;
  const bool thinking = thinking_omitted
                            ? !reply.reasoning_opaque.empty()
                            : !reply.reasoning.empty() || !reply.reasoning_opaque.empty();
  if (thinking) {
    message.content.push_back({AnthropicBlock::Kind::kThinking,
                               thinking_omitted ? std::string() : reply.reasoning,
                               reply.reasoning_opaque,
                               {},
                               {},
                               {}});
  }
  if (!reply.text.empty()) {
    message.content.push_back({AnthropicBlock::Kind::kText, reply.text, {}, {}, {}, {}});
  }
  for (const auto& call : reply.tool_calls) {
    message.content.push_back({AnthropicBlock::Kind::kToolUse,
                               {},
                               {},
                               ToolUseId(call, sources),
                               call.name,
                               ToolInputJson(call.arguments, diagnostics)});
  }
  message.stop_reason = AnthropicStopReason(reply, reply.stop_sequence);
  message.stop_sequence = reply.stop_sequence;
  message.usage = AnthropicUsageOf(reply.usage.value_or(UsageInfo{}));
  return message;
}

MessagesStreamTranslator::MessagesStreamTranslator(std::string model, const ReplySources& sources,
                                                   MessagesStreamOptions options)
    : StepStreamTranslator(options.max_calls, std::move(options.stop_sequences)),
      sources_(sources),
      model_(std::move(model)),
      message_id_("msg_" + std::to_string(sources.unique_number())),
      estimated_input_tokens_(options.estimated_input_tokens),
      thinking_omitted_(options.thinking_omitted) {}

void MessagesStreamTranslator::Prologue(std::string& frames) {
  AnthropicMessage opening;
  opening.id = message_id_;
  opening.model = model_;
  opening.usage.input_tokens = estimated_input_tokens_;
  BeginEvent(frames, "message_start");
  frames += R"({"type":"message_start","message":)";
  json::Writer writer(frames);
  Write(writer, opening);
  frames += '}';
  EndEvent(frames);
  Ping(frames);
}

void MessagesStreamTranslator::Ping(std::string& frames) {
  frames += "event: ping\ndata: {\"type\":\"ping\"}\n\n";
}

StreamOutcome MessagesStreamTranslator::Feed(std::string_view bytes, std::string& frames,
                                             bool at_end) {
  return upstream_.Feed(bytes, at_end, [&](const ReplyStep& step) { Apply(step, frames); });
}

void MessagesStreamTranslator::Apply(const ReplyStep& step, std::string& frames) {
  // With the display omitted a thinking block is its signature alone: none without one.
  if (!step.reasoning.empty() && !thinking_omitted_) {
    if (open_ != Block::kThinking) Open(Block::kThinking, frames);
    AppendDelta(frames, delta_prefix_, R"({"type":"thinking_delta","thinking":")", step.reasoning);
  }
  if (!step.reasoning_opaque.empty()) {
    // The API sends a block's signature once, whole, as the block ends (clients keep the last one
    // they saw), so the pieces are gathered.
    if (open_ != Block::kThinking) Open(Block::kThinking, frames);
    signature_ += step.reasoning_opaque;
  }
  if (!step.text.empty()) {
    if (open_ != Block::kText) Open(Block::kText, frames);
    AppendDelta(frames, delta_prefix_, R"({"type":"text_delta","text":")", step.text);
  }
  if (step.began_call) {
    // Blocks go out one after another, but calls' pieces may interleave (OpenAI's indexed calls):
    // a call that begins before the open call's input is whole waits, its pieces kept by the
    // reply, and goes out whole once that block has stopped.
    const bool unfinished = open_ == Block::kToolUse && !upstream_.ArgumentsWhole(open_call_);
    if (unfinished || !waiting_calls_.empty()) {
      waiting_calls_.push_back(*step.named_call);
    } else {
      Open(Block::kToolUse, frames, *step.named_call);
    }
  }
  if (step.extended_call && !step.arguments.empty()) {
    if (open_ == Block::kToolUse && open_call_ == *step.extended_call) {
      AppendDelta(frames, delta_prefix_, R"({"type":"input_json_delta","partial_json":")",
                  step.arguments);
    } else if (std::find(waiting_calls_.begin(), waiting_calls_.end(), *step.extended_call) ==
               waiting_calls_.end()) {
      // A call whose block has stopped cannot grow any more.
      upstream_.Note("Arguments for a tool call that has ended left out",
                     std::string(step.arguments));
    }
  }
}

void MessagesStreamTranslator::SendWaitingCalls(std::string& frames) {
  for (const std::size_t call : std::exchange(waiting_calls_, {})) {
    Open(Block::kToolUse, frames, call);
    const std::string& arguments = upstream_.reply().tool_calls[call].arguments;
    if (!arguments.empty()) {
      AppendDelta(frames, delta_prefix_, R"({"type":"input_json_delta","partial_json":")",
                  arguments);
    }
  }
}

void MessagesStreamTranslator::Open(Block block, std::string& frames, std::size_t call) {
  StopOpenBlock(frames);
  if (block != Block::kToolUse && !waiting_calls_.empty()) {
    SendWaitingCalls(frames);
    StopOpenBlock(frames);
  }
  open_ = block;
  ++index_;
  const std::string index = std::to_string(index_);
  BeginEvent(frames, "content_block_start");
  frames += R"({"type":"content_block_start","index":)";
  frames += index;
  frames += R"(,"content_block":)";
  if (block == Block::kThinking) {
    frames += R"({"type":"thinking","thinking":"","signature":""})";
  } else if (block == Block::kText) {
    frames += R"({"type":"text","text":""})";
  } else {
    open_call_ = call;
    const ReplyToolCall& opened = upstream_.reply().tool_calls[call];
    frames += R"({"type":"tool_use","id":")";
    json::AppendEscaped(frames, ToolUseId(opened, sources_));
    frames += R"(","name":")";
    json::AppendEscaped(frames, opened.name);
    frames += R"(","input":{}})";
  }
  frames += '}';
  EndEvent(frames);
  delta_prefix_ = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  delta_prefix_ += index;
  delta_prefix_ += ",\"delta\":";
}

void MessagesStreamTranslator::StopOpenBlock(std::string& frames) {
  if (open_ == Block::kNone) return;
  if (open_ == Block::kThinking && !signature_.empty()) {
    AppendDelta(frames, delta_prefix_, R"({"type":"signature_delta","signature":")", signature_);
    signature_.clear();
  }
  BeginEvent(frames, "content_block_stop");
  frames += R"({"type":"content_block_stop","index":)";
  frames += std::to_string(index_);
  frames += '}';
  EndEvent(frames);
  open_ = Block::kNone;
}

void MessagesStreamTranslator::Close(std::string& frames) {
  if (const std::string_view held = upstream_.HeldText(); !held.empty()) {
    ReplyStep rest;
    rest.text = held;
    Apply(rest, frames);
  }
  StopOpenBlock(frames);
  SendWaitingCalls(frames);
  StopOpenBlock(frames);
  BeginEvent(frames, "message_delta");
  frames += R"({"type":"message_delta","delta":{"stop_reason":")";
  const std::string& stop_sequence = upstream_.stop_sequence();
  frames += AnthropicStopReason(upstream_.reply(), stop_sequence);
  frames += R"(","stop_sequence":)";
  if (stop_sequence.empty()) {
    frames += "null";
  } else {
    json::Writer(frames).String(stop_sequence);
  }
  frames += R"(},"usage":)";
  AppendUsage(frames, usage());
  frames += '}';
  EndEvent(frames);
  BeginEvent(frames, "message_stop");
  frames += R"({"type":"message_stop"})";
  EndEvent(frames);
}

void MessagesStreamTranslator::Fail(std::string& frames, std::string_view message,
                                    std::string_view code) {
  BeginEvent(frames, "error");
  frames += AnthropicErrorJson(AnthropicStreamErrorType(code), message);
  EndEvent(frames);
}

}  // namespace gw
