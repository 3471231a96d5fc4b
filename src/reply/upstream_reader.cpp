#include "reply/upstream_reader.h"

#include "core/json_read.h"

namespace gw {
namespace {

// Error documents are short; a body without data lines is only kept this far.
constexpr std::size_t kKeptWithoutData = 64 * 1024;

}  // namespace

const UpstreamChunk UpstreamChunkReader::kEmptyChunk;
std::string UpstreamErrorMessage(const json::Value& error) {
  if (error.is_string()) return std::string(error.get_string());
  if (error.is_object()) {
    if (const auto* message = error.get_object().if_contains("message");
        message && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  return json::Write(error);
}

std::string UpstreamErrorText(std::string_view payload) {
  auto parsed = json::Parse(payload);
  if (parsed && parsed->is_object()) {
    const auto& object = parsed->get_object();
    if (const auto* error = object.if_contains("error")) return UpstreamErrorMessage(*error);
    if (const auto* message = object.if_contains("message"); message && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  return std::string(payload);
}

std::optional<std::string> DocumentError(const json::Object& document) {
  if (const auto* error = document.if_contains("error")) return UpstreamErrorMessage(*error);
  if (document.contains("choices")) return std::nullopt;
  if (const auto* message = document.if_contains("message"); message && message->is_string()) {
    return std::string(message->get_string());
  }
  if (document.contains("code") || document.contains("message")) return json::Write(document);
  return std::nullopt;
}

UpstreamChunkReader::Event UpstreamChunkReader::FromBodyWithoutData() {
  Event event = AtBodyEnd();
  auto parsed = json::Parse(undelimited_);
  if (!parsed || !parsed->is_object()) return event;
  if (auto error = DocumentError(parsed->get_object())) {
    event.kind = Event::Kind::kError;
    event.error = std::move(*error);
  }
  return event;
}

UpstreamChunkReader::Event UpstreamChunkReader::FromLine(std::string_view line, bool& produced) {
  produced = false;
  const SseLine classified = ClassifyLine(line);
  switch (classified.kind) {
    case SseLine::Kind::kBlank:
      in_error_event_ = false;
      return {};
    case SseLine::Kind::kEvent:
      in_error_event_ = classified.value == "error";
      return {};
    case SseLine::Kind::kOther:
      if (!saw_data_ && undelimited_.size() + line.size() < kKeptWithoutData) {
        undelimited_.append(line);
        undelimited_ += '\n';
      }
      return {};
    case SseLine::Kind::kData:
      break;
  }
  produced = true;
  saw_data_ = true;
  undelimited_.clear();
  Event event;
  if (classified.value == "[DONE]") {
    saw_finish_ = true;
    event.kind = Event::Kind::kDone;
    return event;
  }
  if (in_error_event_) {
    event.kind = Event::Kind::kError;
    event.error = UpstreamErrorText(classified.value);
    return event;
  }
  if (decoder_) {
    event = decoder_->Decode(classified.value);
    if (event.kind == Event::Kind::kDone) saw_finish_ = true;
    if (event.kind == Event::Kind::kChunk) NoteFinish(*event.chunk);
    return event;
  }
  const UpstreamChunk* chunk = nullptr;
  switch (parser_.Parse(classified.value, chunk, event.error)) {
    case UpstreamChunkParser::Status::kInvalid:
      event.kind = Event::Kind::kSkipped;  // undecodable payloads are skipped, never fatal
      return event;
    case UpstreamChunkParser::Status::kNotObject:
      event.kind = Event::Kind::kSkipped;
      event.error = "not a JSON object";
      return event;
    case UpstreamChunkParser::Status::kNull:
      event.chunk = &kEmptyChunk;  // "null" reads as an empty chunk
      break;
    case UpstreamChunkParser::Status::kChunk:
      if (chunk->error != nullptr) {
        event.kind = Event::Kind::kError;
        event.error = UpstreamErrorMessage(*chunk->error);
        return event;
      }
      NoteFinish(*chunk);
      event.chunk = chunk;
      break;
  }
  event.kind = Event::Kind::kChunk;
  return event;
}

void UpstreamChunkReader::NoteFinish(const UpstreamChunk& chunk) {
  for (const auto* finish : {chunk.finish_reason, chunk.reply_finish_reason}) {
    if (finish != nullptr && finish->is_string() && !finish->get_string().empty()) {
      saw_finish_ = true;
    }
  }
}

UpstreamChunkReader::Event UpstreamChunkReader::Next(bool at_end) {
  if (finished_) return at_end ? AtBodyEnd() : Event{Event::Kind::kDone, {}, {}};
  for (;;) {
    std::string_view line;
    const auto step = lines_.Next(line);
    if (step == SseLineReader::Step::kTooLong) {
      finished_ = true;
      return {Event::Kind::kTooLong, {}, {}};
    }
    if (step == SseLineReader::Step::kNeedMore) {
      if (!at_end) return {};
      const auto rest = lines_.Rest();
      finished_ = true;
      if (!rest) return saw_data_ ? AtBodyEnd() : FromBodyWithoutData();
      bool produced = false;
      Event event = FromLine(*rest, produced);
      if (!produced) event = saw_data_ ? AtBodyEnd() : FromBodyWithoutData();
      // Deliver a last chunk (or skip notice); the next call ends the stream.
      if (event.kind == Event::Kind::kChunk || event.kind == Event::Kind::kSkipped)
        finished_ = false;
      return event;
    }
    bool produced = false;
    Event event = FromLine(line, produced);
    if (!produced) continue;
    if (event.kind == Event::Kind::kDone || event.kind == Event::Kind::kError) finished_ = true;
    return event;
  }
}

}  // namespace gw
