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
    if (state_ == nullptr) state_ = std::make_unique<State>();
    state_->sequences.push_back(std::move(sequence));
  }
}

const std::string& StopSequenceCutter::matched() const {
  static const std::string kNone;
  return state_ != nullptr ? state_->matched : kNone;
}

std::string_view StopSequenceCutter::Feed(std::string_view piece) {
  if (!active()) return piece;
  State& state = *state_;
  if (state.stopped) return {};
  std::string& held = state.held;
  held.append(piece);
  const std::size_t start = held.size() - piece.size();
  for (std::size_t i = start; i < held.size(); ++i) {
    const char c = held[i];
    for (auto& sequence : state.sequences) {
      std::size_t& k = sequence.state;
      while (k > 0 && sequence.text[k] != c) k = sequence.fallback[k];
      if (sequence.text[k] == c) ++k;
      if (k == sequence.text.size()) {
        // The first sequence to complete is where generation would have stopped.
        state.stopped = true;
        state.matched = sequence.text;
        state.out.assign(held, 0, i + 1 - sequence.text.size());
        held.clear();
        return state.out;
      }
    }
  }
  std::size_t hold = 0;
  for (const auto& sequence : state.sequences) hold = std::max(hold, sequence.state);
  state.out.assign(held, 0, held.size() - hold);
  held.erase(0, held.size() - hold);
  return state.out;
}

std::string_view StopSequenceCutter::Flush() {
  if (!active()) return {};
  State& state = *state_;
  state.out = std::move(state.held);
  state.held.clear();
  for (auto& sequence : state.sequences) sequence.state = 0;
  return state.out;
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
