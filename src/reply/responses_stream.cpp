#include "reply/responses_stream.h"

#include <algorithm>
#include <charconv>

namespace gw {
namespace {

ResponseContentPart TextPart(std::string text) { return {"output_text", std::move(text), {}, {}}; }

ResponseContentPart SummaryPart(std::string text) {
  return {"summary_text", std::move(text), {}, {}};
}

// A reasoning item: its summary (empty when there is no reasoning) and the opaque value that
// continues it.
ResponseOutput ReasoningItem(std::string id, std::string summary = {}, std::string opaque = {}) {
  ResponseOutput item;
  item.ID = std::move(id);
  item.Type = "reasoning";
  item.Summary.emplace();
  if (!summary.empty()) item.Summary->push_back(SummaryPart(std::move(summary)));
  if (!opaque.empty()) item.EncryptedContent = std::move(opaque);
  return item;
}

ResponseOutput MessageItem(std::string id, std::string status,
                           std::vector<ResponseContentPart> content) {
  ResponseOutput item;
  item.ID = std::move(id);
  item.Type = "message";
  item.Role = "assistant";
  item.Status = std::move(status);
  item.Content = std::move(content);
  return item;
}

// `name` as the upstream called it: a flat name in `namespaced` is given back as its function.
ResponseOutput CallItem(std::string id, std::string call_id, const std::string& name,
                        std::span<const NamespacedFunction> namespaced, std::string arguments,
                        std::string status) {
  ResponseOutput item;
  item.ID = std::move(id);
  item.Type = "function_call";
  item.Status = std::move(status);
  item.Arguments = std::move(arguments);
  item.CallID = std::move(call_id);
  item.Name = name;
  for (const auto& function : namespaced) {
    if (function.flat_name != name) continue;
    item.Name = function.name;
    item.Namespace = function.name_space;
    break;
  }
  return item;
}

// Arguments as a finished call carries them: an object at the least.
std::string FinalArguments(std::string arguments) {
  return arguments.empty() ? "{}" : std::move(arguments);
}

// A reply the upstream cut short is "incomplete", with the reason; otherwise "completed".
void SetEnding(Response& response, const UpstreamReply& reply) {
  const FinishKind kind = FinishOf(reply.finish_reason, !reply.tool_calls.empty());
  if (kind == FinishKind::kLength) response.IncompleteReason = "max_output_tokens";
  if (kind == FinishKind::kContentFilter) response.IncompleteReason = "content_filter";
  response.Status = response.IncompleteReason.empty() ? "completed" : "incomplete";
}

ResponseUsageInfo UsageOf(const UpstreamReply& reply) {
  ResponseUsageInfo usage;
  if (reply.usage) {
    usage.InputTokens = reply.usage->PromptTokens;
    usage.OutputTokens = reply.usage->CompletionTokens;
    usage.TotalTokens = reply.usage->TotalTokens;
    usage.InputTokensDetails.CachedTokens = reply.usage->CachedTokens.value_or(0);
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
  void PartEvent(std::string_view type, const std::string& item_id, std::int64_t output_index,
                 const ResponseContentPart& part) {
    Begin(type);
    writer_->Key("content_index");
    writer_->Integer(0);
    ItemReference(item_id, output_index);
    writer_->Key("part");
    Write(*writer_, part);
    End(type);
  }
  void TextDoneEvent(const std::string& item_id, std::int64_t output_index,
                     const std::string& text) {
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
    writer_->Integer(output_index);
    writer_->Key("sequence_number");
    writer_->Integer(sequence_++);
    writer_->Key("text");
    writer_->String(text);
    writer_->Key("type");
    writer_->String(kType);
    writer_->EndObject();
    frames_ += "\n\n";
  }
  // Reasoning summary events: one summary part (index 0) per reasoning item.
  void SummaryPartEvent(std::string_view type, const std::string& item_id,
                        std::int64_t output_index, const ResponseContentPart& part) {
    Begin(type);
    ItemReference(item_id, output_index);
    writer_->Key("part");
    Write(*writer_, part);
    EndWithSummaryIndex(type);
  }
  void SummaryTextEvent(std::string_view type, const std::string& item_id,
                        std::int64_t output_index, std::string_view text_key,
                        std::string_view text) {
    Begin(type);
    if (text_key == "delta") {
      writer_->Key("delta");
      writer_->String(text);
    }
    ItemReference(item_id, output_index);
    EndWithSummaryIndex(type, text_key == "text" ? &text : nullptr);
  }
  void ArgumentsDeltaEvent(const std::string& item_id, std::int64_t output_index,
                           std::string_view delta) {
    constexpr std::string_view kType = "response.function_call_arguments.delta";
    Begin(kType);
    writer_->Key("delta");
    writer_->String(delta);
    ItemReference(item_id, output_index);
    End(kType);
  }
  void ArgumentsDoneEvent(const ResponseOutput& call, std::int64_t output_index) {
    constexpr std::string_view kType = "response.function_call_arguments.done";
    Begin(kType);
    writer_->Key("arguments");
    writer_->String(*call.Arguments);
    writer_->Key("item_id");
    writer_->String(call.ID);
    writer_->Key("name");
    writer_->String(call.Name);
    writer_->Key("output_index");
    writer_->Integer(output_index);
    End(kType);
  }

 private:
  // The item an event belongs to (the two keys are neighbours in every such event's key order).
  void ItemReference(const std::string& item_id, std::int64_t output_index) {
    writer_->Key("item_id");
    writer_->String(item_id);
    writer_->Key("output_index");
    writer_->Integer(output_index);
  }
  void Begin(std::string_view type) {
    frames_ += "event: ";
    frames_ += type;
    frames_ += "\ndata: ";
    writer_.emplace(frames_);  // each event is a JSON text of its own
    writer_->BeginObject();
  }
  // `text`, when given, goes between the summary index and the type, as the keys sort.
  void EndWithSummaryIndex(std::string_view type, const std::string_view* text = nullptr) {
    writer_->Key("sequence_number");
    writer_->Integer(sequence_++);
    writer_->Key("summary_index");
    writer_->Integer(0);
    if (text != nullptr) {
      writer_->Key("text");
      writer_->String(*text);
    }
    writer_->Key("type");
    writer_->String(type);
    writer_->EndObject();
    frames_ += "\n\n";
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
// `item_id` to `output_index`: the members between a text delta's padding and its sequence number.
std::string DeltaEventMiddle(const std::string& item_id, std::int64_t output_index) {
  std::string middle = "\",\"item_id\":";
  json::Writer(middle).String(item_id);
  middle += ",\"logprobs\":[],\"obfuscation\":\"";
  middle += '\0';  // where the padding goes
  middle += "\",\"output_index\":";
  middle += std::to_string(output_index);
  middle += ",\"sequence_number\":";
  return middle;
}

void AppendDeltaEvent(std::string& frames, std::string_view middle, std::string_view delta,
                      std::int64_t sequence, const ReplySources& sources) {
  constexpr std::string_view kHead =
      "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"";
  constexpr std::string_view kTail = ",\"type\":\"response.output_text.delta\"}\n\n";
  // Padding comes from a URL-safe alphabet: nothing to escape.
  const ObfuscationText obfuscation = sources.random_text();
  const auto padding_at = middle.find('\0');
  char number[24];
  const auto number_end = std::to_chars(number, number + sizeof number, sequence).ptr;
  frames += kHead;
  json::AppendEscaped(frames, delta);
  frames += middle.substr(0, padding_at);
  frames.append(obfuscation.data(), obfuscation.size());
  frames += middle.substr(padding_at + 1);
  frames.append(number, number_end);
  frames += kTail;
}

}  // namespace

std::string NewItemId(std::string_view prefix, const ReplySources& sources) {
  return std::string(prefix) + std::to_string(sources.unique_number());
}

Response BaseResponse(const std::string& id, const std::string& model, const std::string& status,
                      const ResponseEcho* echo, const ReplySources& sources) {
  Response response;
  response.ID = id;
  response.Object = "response";
  response.CreatedAt = sources.unix_seconds();
  response.Model = model;
  response.Status = status;
  response.Echo = echo;
  response.Output.emplace();
  response.ServiceTier = "auto";
  response.Truncation = "disabled";
  return response;
}

Response ResponseFrom(const UpstreamReply& reply, const std::string& model,
                      const ResponseEcho* echo, std::span<const NamespacedFunction> namespaced,
                      const ReplySources& sources) {
  Response response = BaseResponse(NewItemId("resp_", sources), model, "completed", echo, sources);
  SetEnding(response, reply);
  response.Output->push_back(
      ReasoningItem(NewItemId("rs_reasoning_", sources), reply.reasoning, reply.reasoning_opaque));
  if (!reply.text.empty()) {
    response.Output->push_back(
        MessageItem(NewItemId("msg_message_", sources), "completed", {TextPart(reply.text)}));
  }
  for (const auto& call : reply.tool_calls) {
    std::string item_id = NewItemId("fc_", sources);
    response.Output->push_back(CallItem(std::move(item_id), NewItemId("call_", sources), call.name,
                                        namespaced, FinalArguments(call.arguments), "completed"));
  }
  // The item the upstream was writing when it cut the answer, as the stream marks it.
  if (auto& last = response.Output->back();
      response.Status == "incomplete" && !last.Status.empty()) {
    last.Status = "incomplete";
  }
  response.ServiceTier = "default";
  response.Usage = UsageOf(reply);
  return response;
}

ResponsesStreamTranslator::ResponsesStreamTranslator(std::string model, const ResponseEcho* echo,
                                                     std::span<const NamespacedFunction> namespaced,
                                                     const ReplySources& sources,
                                                     std::size_t max_calls)
    : StepStreamTranslator(max_calls),
      sources_(sources),
      echo_(echo),
      namespaced_(namespaced),
      model_(std::move(model)),
      response_id_(NewItemId("resp_", sources)) {}

void ResponsesStreamTranslator::Prologue(std::string& frames) {
  EventWriter events(frames, sequence_);
  const Response opening = BaseResponse(response_id_, model_, "in_progress", echo_, sources_);
  events.ResponseEvent("response.created", opening);
  events.ResponseEvent("response.in_progress", opening);
  items_.push_back(ReasoningItem(NewItemId("rs_reasoning_", sources_)));
  events.ItemEvent("response.output_item.added", 0, items_.back());
  open_ = OpenItem::kReasoning;
  open_index_ = last_reasoning_ = 0;
}

StreamOutcome ResponsesStreamTranslator::Feed(std::string_view bytes, std::string& frames,
                                              bool at_end) {
  return upstream_.Feed(bytes, at_end, [&](const ReplyStep& step) { Apply(step, frames); });
}

void ResponsesStreamTranslator::Apply(const ReplyStep& step, std::string& frames) {
  if (!step.reasoning.empty()) {
    if (open_ != OpenItem::kReasoning) OpenReasoning(frames);
    const ResponseOutput& item = items_[open_index_];
    const auto index = static_cast<std::int64_t>(open_index_);
    EventWriter events(frames, sequence_);
    if (reasoning_text_.empty()) {
      events.SummaryPartEvent("response.reasoning_summary_part.added", item.ID, index,
                              SummaryPart(""));
    }
    reasoning_text_ += step.reasoning;
    events.SummaryTextEvent("response.reasoning_summary_text.delta", item.ID, index, "delta",
                            step.reasoning);
  }
  if (!step.reasoning_opaque.empty()) {
    auto& opaque = items_[last_reasoning_].EncryptedContent;
    opaque = opaque.value_or("") + std::string(step.reasoning_opaque);
  }
  if (!step.text.empty()) {
    if (open_ != OpenItem::kMessage) OpenMessage(frames);
    message_text_ += step.text;
    AppendDeltaEvent(frames, delta_middle_, step.text, sequence_++, sources_);
  }
  if (step.began_call) {
    // Items go out one after another, but calls' pieces may interleave (OpenAI's indexed calls):
    // a call that begins before the open call's arguments are whole waits, its pieces kept by the
    // reply, and goes out whole once that item is done.
    const bool unfinished = open_ == OpenItem::kCall && !upstream_.ArgumentsWhole(open_call_);
    if (unfinished || !waiting_calls_.empty()) {
      waiting_calls_.push_back(*step.named_call);
    } else {
      OpenCall(*step.named_call, frames);
    }
  }
  if (step.extended_call && !step.arguments.empty()) {
    const std::size_t call = *step.extended_call;
    if (std::find(waiting_calls_.begin(), waiting_calls_.end(), call) != waiting_calls_.end()) {
      return;
    }
    // A call whose item is done cannot change any more: what its output_item.done said is what
    // the completed response says.
    if (open_ != OpenItem::kCall || call >= call_items_.size() ||
        open_index_ != call_items_[call]) {
      upstream_.Note("Arguments for a tool call that has ended left out",
                     std::string(step.arguments));
      return;
    }
    AppendArguments(step.arguments, frames);
  }
}

void ResponsesStreamTranslator::AppendArguments(std::string_view arguments, std::string& frames) {
  ResponseOutput& item = items_[open_index_];
  *item.Arguments += arguments;
  EventWriter(frames, sequence_)
      .ArgumentsDeltaEvent(item.ID, static_cast<std::int64_t>(open_index_), arguments);
}

void ResponsesStreamTranslator::SendWaitingCalls(std::string& frames) {
  for (const std::size_t call : std::exchange(waiting_calls_, {})) {
    OpenCall(call, frames);
    const std::string& arguments = upstream_.reply().tool_calls[call].arguments;
    if (!arguments.empty()) AppendArguments(arguments, frames);
  }
}

void ResponsesStreamTranslator::CloseBeforeNewItem(std::string& frames) {
  CloseOpenItem(frames);
  if (waiting_calls_.empty()) return;
  SendWaitingCalls(frames);
  CloseOpenItem(frames);
}

void ResponsesStreamTranslator::OpenReasoning(std::string& frames) {
  CloseBeforeNewItem(frames);
  open_ = OpenItem::kReasoning;
  open_index_ = last_reasoning_ = items_.size();
  items_.push_back(ReasoningItem(NewItemId("rs_reasoning_", sources_)));
  EventWriter(frames, sequence_)
      .ItemEvent("response.output_item.added", static_cast<std::int64_t>(open_index_),
                 items_.back());
}

void ResponsesStreamTranslator::OpenMessage(std::string& frames) {
  CloseBeforeNewItem(frames);
  open_ = OpenItem::kMessage;
  open_index_ = items_.size();
  items_.push_back(MessageItem(NewItemId("msg_message_", sources_), "in_progress", {}));
  const auto index = static_cast<std::int64_t>(open_index_);
  EventWriter events(frames, sequence_);
  events.ItemEvent("response.output_item.added", index, items_.back());
  events.PartEvent("response.content_part.added", items_.back().ID, index, TextPart(""));
  delta_middle_ = DeltaEventMiddle(items_.back().ID, index);
}

void ResponsesStreamTranslator::OpenCall(std::size_t call, std::string& frames) {
  CloseOpenItem(frames);
  open_ = OpenItem::kCall;
  open_call_ = call;
  open_index_ = items_.size();
  if (call_items_.size() <= call) call_items_.resize(call + 1, open_index_);
  call_items_[call] = open_index_;
  std::string item_id = NewItemId("fc_", sources_);
  items_.push_back(CallItem(std::move(item_id), NewItemId("call_", sources_),
                            upstream_.reply().tool_calls[call].name, namespaced_, "",
                            "in_progress"));
  EventWriter(frames, sequence_)
      .ItemEvent("response.output_item.added", static_cast<std::int64_t>(open_index_),
                 items_.back());
}

void ResponsesStreamTranslator::CloseOpenItem(std::string& frames, const char* status) {
  if (open_ == OpenItem::kNone) return;
  ResponseOutput& item = items_[open_index_];
  const auto index = static_cast<std::int64_t>(open_index_);
  EventWriter events(frames, sequence_);
  if (open_ == OpenItem::kReasoning) {
    if (!reasoning_text_.empty()) {
      events.SummaryTextEvent("response.reasoning_summary_text.done", item.ID, index, "text",
                              reasoning_text_);
      item.Summary = std::vector{SummaryPart(std::move(reasoning_text_))};
      reasoning_text_.clear();
      events.SummaryPartEvent("response.reasoning_summary_part.done", item.ID, index,
                              item.Summary->front());
    }
  } else if (open_ == OpenItem::kMessage) {
    item.Status = status;
    events.TextDoneEvent(item.ID, index, message_text_);
    item.Content = std::vector{TextPart(std::move(message_text_))};
    message_text_.clear();
    events.PartEvent("response.content_part.done", item.ID, index, item.Content->front());
  } else {
    item.Status = status;
    item.Arguments = FinalArguments(std::move(*item.Arguments));
    events.ArgumentsDoneEvent(item, index);
  }
  events.ItemEvent("response.output_item.done", index, item);
  open_ = OpenItem::kNone;
}

Response ResponsesStreamTranslator::WithOutput(const char* status) const {
  Response response = BaseResponse(response_id_, model_, status, echo_, sources_);
  response.Output = items_;
  response.Usage = UsageOf(upstream_.reply());
  return response;
}

void ResponsesStreamTranslator::Close(std::string& frames) {
  Response ending = WithOutput("completed");
  SetEnding(ending, upstream_.reply());
  if (!waiting_calls_.empty()) {
    CloseOpenItem(frames);
    SendWaitingCalls(frames);
  }
  // The item the upstream was writing when it cut the answer is incomplete too.
  CloseOpenItem(frames, ending.Status.c_str());
  ending.Output = items_;
  ending.ServiceTier = "default";
  EventWriter(frames, sequence_)
      .ResponseEvent(ending.IncompleteReason.empty() ? "response.completed" : "response.incomplete",
                     ending);
}

void ResponsesStreamTranslator::Fail(std::string& frames, std::string_view message,
                                     std::string_view code) {
  Response failed = WithOutput("failed");
  if (open_ != OpenItem::kNone) {
    ResponseOutput& cut = (*failed.Output)[open_index_];
    if (open_ == OpenItem::kReasoning) {
      if (!reasoning_text_.empty()) cut.Summary = std::vector{SummaryPart(reasoning_text_)};
    } else {
      cut.Status = "incomplete";
    }
    if (open_ == OpenItem::kMessage) cut.Content = std::vector{TextPart(message_text_)};
  }
  failed.Error = json::Object{{"code", code}, {"message", message}};
  EventWriter(frames, sequence_).ResponseEvent("response.failed", failed);
}

}  // namespace gw
