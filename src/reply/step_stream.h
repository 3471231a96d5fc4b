// The upstream side of a stream translator that works on reply steps (the Responses and Messages
// APIs): the event stream read into chunks, each applied to the reply under construction, and
// what the translator reports about it afterwards (the upstream's error text, usage, calls left
// out, diagnostics).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.h"
#include "reply/stop_sequences.h"
#include "reply/upstream_reader.h"
#include "reply/upstream_reply.h"
#include "wire/chat.h"

namespace gw {

class ReplyStepStream {
 public:
  // Calls past the first `max_calls` are left out (see kAnyToolCalls); the text ends at the first
  // of `stop_sequences`, and so does the stream. Text is passed on as it arrives, not kept.
  explicit ReplyStepStream(std::size_t max_calls, std::vector<std::string> stop_sequences = {})
      : builder_(UpstreamReplyBuilder::Keep::kToolCalls, max_calls),
        cutter_(std::move(stop_sequences)) {}

  // Appends `bytes` and hands the step of every chunk they complete to `on_step`; after a stop
  // sequence, the stream has ended.
  template <class OnStep>
  StreamOutcome Feed(std::string_view bytes, bool at_end, OnStep on_step) {
    return reader_.Feed(bytes, at_end, upstream_error_, diagnostics_,
                        [&](const UpstreamChunk& chunk) {
                          ReplyStep step = builder_.Apply(chunk);
                          if (cutter_.active()) {
                            step.text = CutText(step);
                            // What follows a stop sequence was never part of the answer.
                            if (cutter_.stopped()) {
                              step.began_call = false;
                              step.named_call.reset();
                              step.extended_call.reset();
                            }
                          }
                          if (!step.text.empty()) saw_text_ = true;
                          on_step(step);
                          return !cutter_.stopped();
                        });
  }
  // At the normal end of the stream: text held back while it could have begun a stop sequence.
  std::string_view HeldText() {
    if (cutter_.stopped()) return {};
    const std::string_view held = cutter_.Flush();
    if (!held.empty()) saw_text_ = true;
    return held;
  }
  // The stop sequence the text ended at, empty when none.
  const std::string& stop_sequence() const { return cutter_.matched(); }

  // See UpstreamChunkReader::RequireEnd.
  void RequireEnd() { reader_.RequireEnd(); }
  // See UpstreamChunkReader::DecodeWith.
  void DecodeWith(std::unique_ptr<ChunkDecoder> decoder) { reader_.DecodeWith(std::move(decoder)); }
  const UpstreamReply& reply() const { return builder_.reply(); }
  // Whether a call's arguments so far are a whole JSON value: a call whose arguments are not may
  // still get pieces after another call has begun.
  bool ArgumentsWhole(std::size_t call) const {
    return json::Parse(builder_.reply().tool_calls[call].arguments).ok();
  }
  bool saw_content() const { return saw_text_ || !builder_.reply().tool_calls.empty(); }
  const std::string& upstream_error() const { return upstream_error_; }
  std::size_t left_out_calls() const { return builder_.left_out_calls(); }
  // The usage the upstream reported (zeros when none).
  UsageInfo usage() const { return builder_.reply().usage.value_or(UsageInfo{}); }
  void Note(std::string what, std::string detail) {
    diagnostics_.push_back({std::move(what), std::move(detail)});
  }
  // What was passed over since the last call.
  Diagnostics TakeDiagnostics() { return std::exchange(diagnostics_, {}); }

 private:
  // The step's text up to a stop sequence. Text held back while it could begin one is released
  // before a tool call that begins: the text's block ends there.
  std::string_view CutText(const ReplyStep& step) {
    if (!step.began_call) return step.text.empty() ? step.text : cutter_.Feed(step.text);
    released_ = cutter_.Feed(step.text);
    if (!cutter_.stopped()) released_ += cutter_.Flush();
    return released_;
  }

  UpstreamChunkReader reader_;
  UpstreamReplyBuilder builder_;
  StopSequenceCutter cutter_;
  std::string released_;
  bool saw_text_ = false;
  std::string upstream_error_;
  Diagnostics diagnostics_;
};

// What a translator over reply steps reports to the relay, from the stream it reads.
class StepStreamTranslator {
 public:
  bool saw_content() const { return upstream_.saw_content(); }
  void RequireEnd() { upstream_.RequireEnd(); }
  void DecodeWith(std::unique_ptr<ChunkDecoder> decoder) {
    upstream_.DecodeWith(std::move(decoder));
  }
  const std::string& upstream_error() const { return upstream_.upstream_error(); }
  std::size_t left_out_calls() const { return upstream_.left_out_calls(); }
  UsageInfo usage() const { return upstream_.usage(); }
  Diagnostics TakeDiagnostics() { return upstream_.TakeDiagnostics(); }

 protected:
  explicit StepStreamTranslator(std::size_t max_calls, std::vector<std::string> stop_sequences = {})
      : upstream_(max_calls, std::move(stop_sequences)) {}
  ReplyStepStream upstream_;
};

}  // namespace gw
