// A Messages client's reply from the Messages endpoint: the upstream's own events and message
// object passed on as they came (every block kind, signature, citation and usage member the client
// needs to continue), with the client's model name; the stream is checked as any other (its end,
// its errors, its line length) and its usage counted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/diagnostics.h"
#include "core/result.h"
#include "reply/sse_lines.h"
#include "reply/upstream_chunk.h"
#include "reply/upstream_reader.h"
#include "wire/chat.h"

namespace gw {

// The most data one event may hold (a signature or redacted thinking comes whole in one line).
inline constexpr std::size_t kMaxEventData = 1 << 20;

class MessagesPassThrough {
 public:
  explicit MessagesPassThrough(std::string client_model) : model_(std::move(client_model)) {
    lines_.LimitLines(kMaxEventData);
  }

  void Prologue(std::string&) {}
  // The upstream's events, each whole; message_stop ends the stream, an error event fails it (its
  // type kept for the client's error event: the SDKs retry by it), and a body that ends before
  // message_stop was cut.
  StreamOutcome Feed(std::string_view bytes, std::string& frames, bool at_end);
  void Close(std::string&) {}  // message_stop went out with the stream
  void Fail(std::string& frames, std::string_view message, std::string_view code);
  static void Ping(std::string& frames);
  const std::string& upstream_error() const { return upstream_error_; }
  UsageInfo usage() const { return usage_; }
  std::size_t left_out_calls() const { return 0; }
  Diagnostics TakeDiagnostics() { return std::exchange(diagnostics_, {}); }

 private:
  // One whole event: passed on, or how the stream stops.
  StreamOutcome Dispatch(std::string& frames);
  static void AppendEvent(std::string& frames, std::string_view event, std::string_view data);
  void NoteError(const json::Value* error, std::string_view data);
  void CountUsage(const json::Value* usage);

  std::string model_;
  SseLineReader lines_;
  UpstreamChunkParser parser_;
  std::string event_;  // the open event's name and data
  std::string data_;
  bool has_data_ = false;
  std::string upstream_error_;
  std::string upstream_error_type_;
  UsageInfo usage_;
  json::Object usage_counts_;
  Diagnostics diagnostics_;
};

// A whole reply of the endpoint with the client's model name, and its usage; or (`json` empty)
// the error the document reports instead, or why it cannot be read.
struct PassedMessage {
  std::string json;
  UsageInfo usage;
  std::string upstream_error;  // the upstream's own error inside a 200 reply
  std::string detail;          // what broke, for the log
};
PassedMessage PassMessagesDocument(std::string_view body, std::string_view client_model);

}  // namespace gw
