// The upstream side of a stream translator that works on reply steps (the Responses and Messages
// APIs): the event stream read into chunks, each applied to the reply under construction, and
// what the translator reports about it afterwards (the upstream's error text, usage, calls left
// out, diagnostics).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/diagnostics.h"
#include "reply/upstream_reader.h"
#include "reply/upstream_reply.h"
#include "wire/chat.h"

namespace gw {

class ReplyStepStream {
 public:
  // Calls past the first `max_calls` are left out (see kAnyToolCalls). Text is passed on as it
  // arrives, not kept.
  explicit ReplyStepStream(std::size_t max_calls)
      : builder_(UpstreamReplyBuilder::Keep::kToolCalls, max_calls) {}

  // Appends `bytes` and hands the step of every chunk they complete to `on_step`.
  template <class OnStep>
  StreamOutcome Feed(std::string_view bytes, bool at_end, OnStep on_step) {
    return reader_.Feed(bytes, at_end, upstream_error_, diagnostics_,
                        [&](const UpstreamChunk& chunk) {
                          const ReplyStep step = builder_.Apply(chunk);
                          if (!step.text.empty()) saw_text_ = true;
                          on_step(step);
                        });
  }

  const UpstreamReply& reply() const { return builder_.reply(); }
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
  UpstreamChunkReader reader_;
  UpstreamReplyBuilder builder_;
  bool saw_text_ = false;
  std::string upstream_error_;
  Diagnostics diagnostics_;
};

// What a translator over reply steps reports to the relay, from the stream it reads.
class StepStreamTranslator {
 public:
  bool saw_content() const { return upstream_.saw_content(); }
  const std::string& upstream_error() const { return upstream_.upstream_error(); }
  std::size_t left_out_calls() const { return upstream_.left_out_calls(); }
  UsageInfo usage() const { return upstream_.usage(); }
  Diagnostics TakeDiagnostics() { return upstream_.TakeDiagnostics(); }

 protected:
  explicit StepStreamTranslator(std::size_t max_calls) : upstream_(max_calls) {}
  ReplyStepStream upstream_;
};

}  // namespace gw
