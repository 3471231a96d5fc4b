#include "reply/responses_stream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "convert/tools.h"
#include "core/json_read.h"

namespace gw {
namespace {

std::int64_t Truncated(const json::Object& usage, std::string_view key) {
  const auto* value = usage.if_contains(key);
  if (value == nullptr || !value->is_number()) return 0;
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return 0;
  return static_cast<std::int64_t>(number);
}

std::string StringOf(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

std::string StringOr(const json::Object& object, std::string_view key) {
  return StringOf(object.if_contains(key));
}

ResponseContentPart TextPart(const std::string& text) { return {"output_text", text, {}, {}}; }

ResponseOutput ReasoningItem(const responseStreamState& state) {
  return {state.reasoning_id, "reasoning", "", "", std::nullopt, {}};
}

ResponseOutput MessageItem(const responseStreamState& state, std::string status,
                           std::optional<std::vector<ResponseContentPart>> content) {
  return {state.message_id, "message", "assistant", std::move(status), std::move(content), {}};
}

std::string Arguments(const ToolState& call) { return call.Buffer.empty() ? "{}" : call.Buffer; }

json::Object FunctionCallItem(const ToolState& call, std::string arguments) {
  // Generic object written in insertion order below, keys as the clients expect them.
  json::Object item;
  item["arguments"] = arguments;
  item["call_id"] = call.ID;
  item["name"] = call.Name;
  item["type"] = "function_call";
  return item;
}

std::vector<const ToolState*> CallsByIndex(const responseStreamState& state) {
  std::vector<const ToolState*> calls;
  for (const auto& [id, call] : state.tool_calls) calls.push_back(&call);
  std::sort(calls.begin(), calls.end(),
            [](const ToolState* a, const ToolState* b) { return a->Index < b->Index; });
  return calls;
}

ResponseUsageInfo UsageOf(const responseStreamState& state) {
  ResponseUsageInfo usage;
  if (state.usage) {
    usage.InputTokens = state.usage->PromptTokens;
    usage.OutputTokens = state.usage->CompletionTokens;
    usage.TotalTokens = state.usage->TotalTokens;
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

std::string responseStreamState::NewId(std::string_view prefix) const {
  return std::string(prefix) + std::to_string(sources.unique_number());
}

responseStreamState responseStreamState::Start(const ReplySources& sources) {
  responseStreamState state;
  state.sources = sources;
  state.response_id = state.NewId("resp_");
  state.reasoning_id = state.NewId("rs_reasoning_");
  state.message_id = state.NewId("msg_message_");
  return state;
}

std::string responseStreamState::Apply(const UpstreamChunk& chunk) {
  if (const auto* value = chunk.usage; value && value->is_object()) {
    const auto& counts = value->get_object();
    usage = UsageInfo{Truncated(counts, "prompt_tokens"), Truncated(counts, "completion_tokens"),
                      Truncated(counts, "total_tokens")};
  }
  if (!chunk.has_choice || !chunk.has_delta) return {};

  if (StringOf(chunk.type) == "tool_use") {
    tool_use_seen = true;
    const std::string id = StringOf(chunk.tool_use_id);
    const std::string name = StringOf(chunk.name);
    const auto* input = chunk.input;
    if (!id.empty()) {
      ToolState* target = nullptr;
      if (auto found = tool_calls.find(id); found != tool_calls.end()) {
        target = &found->second;
      } else if (!name.empty()) {
        target = &tool_calls[id];
        *target = ToolState{NewId("call_"), name, next_output_index++, {}};
        current_tool_use_id = id;
      }
      if (input != nullptr) {
        if (target == nullptr && !current_tool_use_id.empty()) {
          auto current = tool_calls.find(current_tool_use_id);
          if (current != tool_calls.end()) target = &current->second;
        }
        if (target != nullptr) target->Buffer += NormalizeToolArg(*input);
      }
    } else if (!current_tool_use_id.empty() && input != nullptr) {
      if (auto current = tool_calls.find(current_tool_use_id); current != tool_calls.end()) {
        current->second.Buffer += NormalizeToolArg(*input);
      }
    }
  }
  std::string piece;
  if (const auto* value = chunk.text; value && value->is_string()) {
    piece = value->get_string();
  } else if (const auto* content = chunk.content; content && content->is_string()) {
    piece = content->get_string();
  }
  text += piece;
  return piece;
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

Response CompletedResponse(const responseStreamState& state, const std::string& model) {
  Response response = createBaseResponse(state.response_id, model, "completed", state.sources);
  response.Output = std::vector<ResponseOutput>{
      ReasoningItem(state), MessageItem(state, "completed", std::vector{TextPart(state.text)})};
  for (const ToolState* call : CallsByIndex(state)) {
    response.ExtraOutput.push_back(FunctionCallItem(*call, Arguments(*call)));
  }
  response.ServiceTier = "default";
  response.Usage = UsageOf(state);
  return response;
}

ResponsesStreamTranslator::ResponsesStreamTranslator(std::string model, const ReplySources& sources)
    : state_(responseStreamState::Start(sources)), model_(std::move(model)) {}

void ResponsesStreamTranslator::Prologue(std::string& frames) {
  EventWriter events(frames, state_.sequence);
  events.ResponseEvent("response.created", createBaseResponse(state_.response_id, model_,
                                                              "in_progress", state_.sources));
  events.ResponseEvent("response.in_progress", createBaseResponse(state_.response_id, model_,
                                                                  "in_progress", state_.sources));
  events.ItemEvent("response.output_item.added", 0, ReasoningItem(state_));
  events.ItemEvent("response.output_item.done", 0, ReasoningItem(state_));
  events.ItemEvent("response.output_item.added", 1,
                   MessageItem(state_, "in_progress", std::vector<ResponseContentPart>{}));
  events.PartEvent("response.content_part.added", state_.message_id, TextPart(""));
}

StreamOutcome ResponsesStreamTranslator::Feed(std::string_view bytes, std::string& frames,
                                              bool at_end) {
  reader_.Append(bytes);
  return reader_.Drain(
      at_end, upstream_error_,
      [&](const UpstreamChunk& chunk) {
        const std::string piece = state_.Apply(chunk);
        if (piece.empty()) return;
        if (delta_middle_.empty()) delta_middle_ = DeltaEventMiddle(state_.message_id);
        AppendDeltaEvent(frames, delta_middle_, piece, state_.sequence++, state_.sources);
      },
      [this](const std::string& error) {
        diagnostics_.push_back({"Failed to parse chunk as map", error});
      });
}

void ResponsesStreamTranslator::Close(std::string& frames) {
  EventWriter events(frames, state_.sequence);
  for (const ToolState* call : CallsByIndex(state_)) {
    // Added before done: the SDKs' stream helpers build the response from added items.
    events.FunctionCallEvent("response.output_item.added", call->Index,
                             FunctionCallItem(*call, ""));
    events.FunctionCallEvent("response.output_item.done", call->Index,
                             FunctionCallItem(*call, Arguments(*call)));
  }
  events.TextDoneEvent(state_.message_id, state_.text);
  events.PartEvent("response.content_part.done", state_.message_id, TextPart(state_.text));
  events.ItemEvent("response.output_item.done", 1,
                   MessageItem(state_, "completed", std::vector{TextPart(state_.text)}));
  events.ResponseEvent("response.completed", CompletedResponse(state_, model_));
}

void ResponsesStreamTranslator::Fail(std::string& frames, std::string_view message,
                                     std::string_view code) {
  Response failed = createBaseResponse(state_.response_id, model_, "failed", state_.sources);
  failed.Error = json::Object{{"code", code}, {"message", message}};
  failed.Output = std::vector<ResponseOutput>{
      ReasoningItem(state_), MessageItem(state_, "incomplete", std::vector{TextPart(state_.text)})};
  failed.Usage = UsageOf(state_);
  EventWriter(frames, state_.sequence).ResponseEvent("response.failed", failed);
}

bool ResponsesAggregator::Feed(std::string_view bytes) {
  body_.append(bytes);
  return true;
}

Result<Response> ResponsesAggregator::Finish() {
  responseStreamState state = responseStreamState::Start(sources_);
  const auto first = body_.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && body_[first] == '{') {
    auto parsed = json::Parse(body_);
    if (!parsed || !parsed->is_object()) {
      return Failure{"failed to parse response: " +
                     (parsed ? std::string("not an object") : parsed.error())};
    }
    const auto& document = parsed->get_object();
    if (auto error = DocumentError(document)) {
      upstream_error_ = std::move(*error);
      return Failure{upstream_error_};
    }
    if (const auto* usage = document.if_contains("usage"); usage && usage->is_object()) {
      const auto& counts = usage->get_object();
      state.usage =
          UsageInfo{Truncated(counts, "prompt_tokens"), Truncated(counts, "completion_tokens"),
                    Truncated(counts, "total_tokens")};
    }
    const auto* choices = document.if_contains("choices");
    const json::Value* message = nullptr;
    if (choices && choices->is_array() && !choices->get_array().empty() &&
        choices->get_array()[0].is_object()) {
      message = choices->get_array()[0].get_object().if_contains("message");
    }
    if (message != nullptr && message->is_object()) {
      const auto& fields = message->get_object();
      state.text = StringOr(fields, "content");
      const auto add_call = [&](std::string id, std::string name, std::string arguments) {
        state.tool_calls[id] = ToolState{state.NewId("call_"), std::move(name),
                                         state.next_output_index++, std::move(arguments)};
      };
      if (const auto* calls = fields.if_contains("tool_calls"); calls && calls->is_array()) {
        for (const auto& call : calls->get_array()) {
          if (!call.is_object()) continue;
          const auto* function = call.get_object().if_contains("function");
          if (function == nullptr || !function->is_object()) continue;
          const auto* arguments = function->get_object().if_contains("arguments");
          add_call(StringOr(call.get_object(), "id"), StringOr(function->get_object(), "name"),
                   arguments ? NormalizeToolArg(*arguments) : "");
        }
      }
      if (const auto* list = fields.if_contains("content_list"); list && list->is_array()) {
        for (const auto& element : list->get_array()) {
          if (!element.is_object() || StringOr(element.get_object(), "type") != "tool_use")
            continue;
          const auto* use = element.get_object().if_contains("tool_use");
          const json::Object& source =
              use && use->is_object() ? use->get_object() : element.get_object();
          const auto* input = source.if_contains("input");
          add_call(StringOr(source, "tool_use_id"), StringOr(source, "name"),
                   input ? NormalizeToolArg(*input) : "");
        }
      }
    }
  } else {
    UpstreamChunkReader reader;
    reader.Append(body_);
    using Kind = UpstreamChunkReader::Event::Kind;
    for (bool reading = true; reading;) {
      auto event = reader.Next(true);
      switch (event.kind) {
        case Kind::kChunk:
          state.Apply(*event.chunk);
          break;
        case Kind::kSkipped:
          break;
        case Kind::kError:
          upstream_error_ = std::move(event.error);
          return Failure{upstream_error_};
        case Kind::kTooLong:
          return Failure{"failed to read response body: " + std::string(kLineTooLong)};
        case Kind::kDone:
        case Kind::kNeedMore:
          reading = false;
          break;
      }
    }
  }
  return CompletedResponse(state, model_);
}

}  // namespace gw
