// A client's stop sequences, honoured by the service: the upstream has none, but every piece of
// the answer's text passes through here. Pure and incremental: a match may span pieces, and only
// as much text is held back as could still begin one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

class StopSequenceCutter {
 public:
  // Empty sequences are ignored; with none left the cutter passes every piece through as it is.
  explicit StopSequenceCutter(std::vector<std::string> sequences = {});

  bool active() const { return state_ != nullptr; }
  // The text that may go to the client now: what was held back and `piece`, less the end that
  // could still begin a sequence. At a match: the text before it, and nothing ever after. The
  // view is valid until the next call.
  std::string_view Feed(std::string_view piece);
  // At the end of the text: what was held back.
  std::string_view Flush();

  // The sequence the text stopped at, empty while none has matched.
  const std::string& matched() const;
  bool stopped() const { return state_ != nullptr && state_->stopped; }

 private:
  struct Sequence {
    std::string text;
    std::vector<std::size_t> fallback;  // per prefix length: the next shorter prefix that is also
                                        // a suffix (the Knuth-Morris-Pratt failure function)
    std::size_t state = 0;              // how much of `text` the text so far ends with
  };

  struct State {
    std::vector<Sequence> sequences;
    std::string held;  // text not yet released: it could begin a sequence
    std::string out;
    std::string matched;
    bool stopped = false;
  };
  // Only for a request with stop sequences: every open stream holds a cutter.
  std::unique_ptr<State> state_;
};

// Where a whole text stops: its part before the first match, and the sequence matched (empty
// when none did).
struct CutText {
  std::string text;
  std::string sequence;
};
CutText CutAtStopSequence(std::string text, const std::vector<std::string>& sequences);

}  // namespace gw
