#include "reply/responses_stream.h"

#include <charconv>

namespace gw {
namespace {

ResponseContentPart TextPart(const std::string& text) { return {"output_text", text, {}, {}}; }

ResponseOutput ReasoningItem(const ResponseIds& ids) {
  return {ids.reasoning, "reasoning", "", "", std::nullopt, {}};
}

ResponseOutput MessageItem(const ResponseIds& ids, std::string status,
                           std::optional<std::vector<ResponseContentPart>> content) {
  return {ids.message, "message", "assistant", std::move(status), std::move(content), {}};
}

// Function calls follow the reasoning and message items.
constexpr std::int64_t kFirstCallIndex = 2;

std::string Arguments(const ReplyToolCall& call) {
  return call.arguments.empty() ? "{}" : call.arguments;
}

json::Object FunctionCallItem(const ReplyToolCall& call, const std::string& call_id,
                              std::string arguments) {
  // Generic object written in insertion order below, keys as the clients expect them.
  json::Object item;
  item["arguments"] = arguments;
  item["call_id"] = call_id;
  item["name"] = call.name;
  item["type"] = "function_call";
  return item;
}

ResponseUsageInfo UsageOf(const UpstreamReply& reply) {
  ResponseUsageInfo usage;
  if (reply.usage) {
    usage.InputTokens = reply.usage->PromptTokens;
    usage.OutputTokens = reply.usage->CompletionTokens;
    usage.TotalTokens = reply.usage->TotalTokens;
  }
  return usage;
}

// Event frames. Envelope keys go out in ascending order.
class EventWriter {
 public:
  EventWriter(std::string& frames, std::int64_t& sequence) : frames_(frames), sequence_(sequence) {}

  void ResponseEvent(std::string_view type, const Response& response) {
    Begin(type);
    writer_->Key("response");
    Write(*writer_, response);
    End(type);
  }
  void ItemEvent(std::string_view type, std::int64_t output_index, const ResponseOutput& item) {
    Begin(type);
    writer_->Key("item");
    Write(*writer_, item);
    writer_->Key("output_index");
    writer_->Integer(output_index);
    End(type);
  }
  void FunctionCallEvent(std::string_view type, std::int64_t output_index,
                         const json::Object& item) {
    Begin(type);
    writer_->Key("item");
    writer_->BeginObject();
    for (const auto& member : item) {  // arguments, call_id, name, type
      writer_->EscapedKey(std::string_view(member.key().data(), member.key().size()));
      writer_->Generic(member.value());
    }
    writer_->EndObject();
    writer_->Key("output_index");
    writer_->Integer(output_index);
    End(type);
  }
  void PartEvent(std::string_view type, const std::string& item_id,
                 const ResponseContentPart& part) {
    Begin(type);
    writer_->Key("content_index");
    writer_->Integer(0);
    writer_->Key("item_id");
    writer_->String(item_id);
    writer_->Key("output_index");
    writer_->Integer(1);
    writer_->Key("part");
    Write(*writer_, part);
    End(type);
  }
  void TextDoneEvent(const std::string& item_id, const std::string& text) {
    constexpr std::string_view kType = "response.output_text.done";
    Begin(kType);
    writer_->Key("content_index");
    writer_->Integer(0);
    writer_->Key("item_id");
    writer_->String(item_id);
    writer_->Key("logprobs");
    writer_->BeginArray();
    writer_->EndArray();
    writer_->Key("output_index");
    writer_->Integer(1);
    writer_->Key("sequence_number");
    writer_->Integer(sequence_++);
    writer_->Key("text");
    writer_->String(text);
    writer_->Key("type");
    writer_->String(kType);
    writer_->EndObject();
    frames_ += "\n\n";
  }

 private:
  void Begin(std::string_view type) {
    frames_ += "event: ";
    frames_ += type;
    frames_ += "\ndata: ";
    writer_.emplace(frames_);  // each event is a JSON text of its own
    writer_->BeginObject();
  }
  void End(std::string_view type) {
    writer_->Key("sequence_number");
    writer_->Integer(sequence_++);
    writer_->Key("type");
    writer_->String(type);
    writer_->EndObject();
    frames_ += "\n\n";
  }

  std::string& frames_;
  std::int64_t& sequence_;
  std::optional<json::Writer> writer_;
};

// The text delta event is most of a reply's events, and all of them differ only in the text, the
// random padding and the sequence number; the rest is written once per stream. The bytes are the
// same as the writer's for the same members (sorted keys, escaping).
std::string DeltaEventMiddle(const std::string& item_id) {
  std::string middle = "\",\"item_id\":";
  json::Writer(middle).String(item_id);
  middle += ",\"logprobs\":[],\"obfuscation\":\"";
  return middle;
}

void AppendDeltaEvent(std::string& frames, std::string_view middle, std::string_view delta,
                      std::int64_t sequence, const ReplySources& sources) {
  constexpr std::string_view kHead =
      "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"";
  constexpr std::string_view kSequence = "\",\"output_index\":1,\"sequence_number\":";
  constexpr std::string_view kTail = ",\"type\":\"response.output_text.delta\"}\n\n";
  // Padding comes from a URL-safe alphabet: nothing to escape.
  const ObfuscationText obfuscation = sources.random_text();
  char number[24];
  const auto number_end = std::to_chars(number, number + sizeof number, sequence).ptr;
  frames += kHead;
  json::AppendEscaped(frames, delta);
  frames += middle;
  frames.append(obfuscation.data(), obfuscation.size());
  frames += kSequence;
  frames.append(number, number_end);
  frames += kTail;
}

}  // namespace

ResponseIds ResponseIds::Start(const ReplySources& sources) {
  ResponseIds ids;
  ids.response = "resp_" + std::to_string(sources.unique_number());
  ids.reasoning = "rs_reasoning_" + std::to_string(sources.unique_number());
  ids.message = "msg_message_" + std::to_string(sources.unique_number());
  return ids;
}

void ResponseIds::AddCall(const ReplySources& sources) {
  calls.push_back("call_" + std::to_string(sources.unique_number()));
}

Response createBaseResponse(const std::string& id, const std::string& model,
                            const std::string& status, const ReplySources& sources) {
  Response response;
  response.ID = id;
  response.Object = "response";
  response.CreatedAt = sources.unix_seconds();
  response.Model = model;
  response.Status = status;
  response.Metadata.emplace();
  response.Output.emplace();
  response.ParallelToolCalls = true;
  response.Reasoning = ResponseReasoning{"high", "detailed"};
  response.ServiceTier = "auto";
  response.Temperature = 1;
  response.Text = ResponseTextInfo{{"text"}, "medium"};
  response.ToolChoice = "auto";
  response.Tools.emplace();
  response.TopP = 1;
  response.Truncation = "disabled";
  return response;
}

Response CompletedResponse(const UpstreamReply& reply, const ResponseIds& ids,
                           const std::string& model, const ReplySources& sources) {
  Response response = createBaseResponse(ids.response, model, "completed", sources);
  response.Output = std::vector<ResponseOutput>{
      ReasoningItem(ids), MessageItem(ids, "completed", std::vector{TextPart(reply.text)})};
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    response.ExtraOutput.push_back(FunctionCallItem(call, ids.calls[i], Arguments(call)));
  }
  response.ServiceTier = "default";
  response.Usage = UsageOf(reply);
  return response;
}

Response ResponseFrom(const UpstreamReply& reply, const std::string& model,
                      const ReplySources& sources) {
  ResponseIds ids = ResponseIds::Start(sources);
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) ids.AddCall(sources);
  return CompletedResponse(reply, ids, model, sources);
}

ResponsesStreamTranslator::ResponsesStreamTranslator(std::string model, const ReplySources& sources)
    : sources_(sources), ids_(ResponseIds::Start(sources)), model_(std::move(model)) {}

void ResponsesStreamTranslator::Prologue(std::string& frames) {
  EventWriter events(frames, sequence_);
  events.ResponseEvent("response.created",
                       createBaseResponse(ids_.response, model_, "in_progress", sources_));
  events.ResponseEvent("response.in_progress",
                       createBaseResponse(ids_.response, model_, "in_progress", sources_));
  events.ItemEvent("response.output_item.added", 0, ReasoningItem(ids_));
  events.ItemEvent("response.output_item.done", 0, ReasoningItem(ids_));
  events.ItemEvent("response.output_item.added", 1,
                   MessageItem(ids_, "in_progress", std::vector<ResponseContentPart>{}));
  events.PartEvent("response.content_part.added", ids_.message, TextPart(""));
}

StreamOutcome ResponsesStreamTranslator::Feed(std::string_view bytes, std::string& frames,
                                              bool at_end) {
  reader_.Append(bytes);
  return reader_.Drain(
      at_end, upstream_error_,
      [&](const UpstreamChunk& chunk) {
        const ReplyStep step = builder_.Apply(chunk);
        if (step.began_call) ids_.AddCall(sources_);
        if (step.text.empty()) return;
        if (delta_middle_.empty()) delta_middle_ = DeltaEventMiddle(ids_.message);
        AppendDeltaEvent(frames, delta_middle_, step.text, sequence_++, sources_);
      },
      [this](const std::string& error) {
        diagnostics_.push_back({"Failed to parse chunk as map", error});
      });
}

void ResponsesStreamTranslator::Close(std::string& frames) {
  const UpstreamReply& reply = builder_.reply();
  EventWriter events(frames, sequence_);
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    const auto output_index = kFirstCallIndex + static_cast<std::int64_t>(i);
    // Added before done: the SDKs' stream helpers build the response from added items.
    events.FunctionCallEvent("response.output_item.added", output_index,
                             FunctionCallItem(call, ids_.calls[i], ""));
    events.FunctionCallEvent("response.output_item.done", output_index,
                             FunctionCallItem(call, ids_.calls[i], Arguments(call)));
  }
  events.TextDoneEvent(ids_.message, reply.text);
  events.PartEvent("response.content_part.done", ids_.message, TextPart(reply.text));
  events.ItemEvent("response.output_item.done", 1,
                   MessageItem(ids_, "completed", std::vector{TextPart(reply.text)}));
  events.ResponseEvent("response.completed", CompletedResponse(reply, ids_, model_, sources_));
}

void ResponsesStreamTranslator::Fail(std::string& frames, std::string_view message,
                                     std::string_view code) {
  const UpstreamReply& reply = builder_.reply();
  Response failed = createBaseResponse(ids_.response, model_, "failed", sources_);
  failed.Error = json::Object{{"code", code}, {"message", message}};
  failed.Output = std::vector<ResponseOutput>{
      ReasoningItem(ids_), MessageItem(ids_, "incomplete", std::vector{TextPart(reply.text)})};
  failed.Usage = UsageOf(reply);
  EventWriter(frames, sequence_).ResponseEvent("response.failed", failed);
}

}  // namespace gw
