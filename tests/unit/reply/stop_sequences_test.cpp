#include "reply/stop_sequences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw {
namespace {

// Feeds `text` in pieces of `step` bytes and gathers what the cutter releases.
CutText FeedInPieces(std::string_view text, const std::vector<std::string>& sequences,
                     std::size_t step) {
  StopSequenceCutter cutter(sequences);
  CutText cut;
  for (std::size_t at = 0; at < text.size(); at += step) {
    cut.text += cutter.Feed(text.substr(at, step));
  }
  if (!cutter.stopped()) cut.text += cutter.Flush();
  cut.sequence = cutter.matched();
  return cut;
}

TEST(StopSequenceCutter, CutsAtTheFirstMatchHoweverTheTextIsSplit) {
  const struct {
    std::string_view text;
    std::vector<std::string> sequences;
    std::string_view kept;
    std::string_view matched;
  } cases[] = {
      {"Thought: go\nObservation: x", {"\nObservation:"}, "Thought: go", "\nObservation:"},
      // A partial match that fails must not lose its text, nor hide a match that overlaps it.
      {"aaab and more", {"aab"}, "a", "aab"},
      {"abcabd", {"abd"}, "abc", "abd"},
      // The first sequence to complete wins, as generation would have stopped there.
      {"xx abcd", {"abcd", "c"}, "xx ab", "c"},
      {"one END two", {"", "END"}, "one ", "END"},
      {"no stop here E", {"END"}, "no stop here E", ""},
      {"été — fin", {"— fin"}, "été ", "— fin"},
      {"END", {"END"}, "", "END"},
  };
  for (const auto& c : cases) {
    for (std::size_t step = 1; step <= c.text.size(); ++step) {
      const CutText cut = FeedInPieces(c.text, c.sequences, step);
      EXPECT_EQ(cut.text, c.kept) << c.text << " in pieces of " << step;
      EXPECT_EQ(cut.sequence, c.matched) << c.text << " in pieces of " << step;
    }
    EXPECT_EQ(CutAtStopSequence(std::string(c.text), c.sequences).text, c.kept);
  }
}

TEST(StopSequenceCutter, HoldsBackOnlyWhatCouldBeginASequence) {
  StopSequenceCutter cutter({"STOP"});
  EXPECT_EQ(cutter.Feed("hello ST"), "hello ");
  EXPECT_EQ(cutter.Feed("ay"), "STay");
  EXPECT_EQ(cutter.Feed(" S"), " ");
  EXPECT_EQ(cutter.Feed("TOP and after"), "");
  EXPECT_EQ(cutter.matched(), "STOP");
  EXPECT_EQ(cutter.Feed("more"), "");  // nothing after a match

  StopSequenceCutter none;
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.Feed("STOP"), "STOP");
}

}  // namespace
}  // namespace gw
