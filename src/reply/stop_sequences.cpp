#include "reply/stop_sequences.h"

#include <algorithm>
#include <utility>

namespace gw {

StopSequenceCutter::StopSequenceCutter(std::vector<std::string> sequences) {
  for (auto& text : sequences) {
    if (text.empty()) continue;
    Sequence sequence{std::move(text), {}, 0};
    const std::string& s = sequence.text;
    sequence.fallback.assign(s.size() + 1, 0);
    for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = sequence.fallback[k];
      if (s[i] == s[k]) ++k;
      sequence.fallback[i + 1] = k;
    }
    sequences_.push_back(std::move(sequence));
  }
}

std::string_view StopSequenceCutter::Feed(std::string_view piece) {
  if (stopped_) return {};
  if (!active()) return piece;
  held_.append(piece);
  const std::size_t start = held_.size() - piece.size();
  for (std::size_t i = start; i < held_.size(); ++i) {
    const char c = held_[i];
    for (auto& sequence : sequences_) {
      std::size_t& k = sequence.state;
      while (k > 0 && sequence.text[k] != c) k = sequence.fallback[k];
      if (sequence.text[k] == c) ++k;
      if (k == sequence.text.size()) {
        // The first sequence to complete is where generation would have stopped.
        stopped_ = true;
        matched_ = sequence.text;
        out_.assign(held_, 0, i + 1 - sequence.text.size());
        held_.clear();
        return out_;
      }
    }
  }
  std::size_t hold = 0;
  for (const auto& sequence : sequences_) hold = std::max(hold, sequence.state);
  out_.assign(held_, 0, held_.size() - hold);
  held_.erase(0, held_.size() - hold);
  return out_;
}

std::string_view StopSequenceCutter::Flush() {
  out_ = std::move(held_);
  held_.clear();
  for (auto& sequence : sequences_) sequence.state = 0;
  return out_;
}

CutText CutAtStopSequence(std::string text, const std::vector<std::string>& sequences) {
  StopSequenceCutter cutter(sequences);
  if (!cutter.active()) return {std::move(text), {}};
  CutText cut;
  cut.text = std::string(cutter.Feed(text));
  if (!cutter.stopped()) cut.text += cutter.Flush();
  cut.sequence = cutter.matched();
  return cut;
}

}  // namespace gw
