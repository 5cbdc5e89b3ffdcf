// Finding markers and printable text in terminal output that arrives in arbitrary pieces.
#include <gtest/gtest.h>

#include "terminal_scan.hpp"

namespace bench {
namespace {

// Feeds text cut at the given offsets; the chunk index where each report came and which needle.
std::vector<std::pair<std::size_t, std::size_t>> feedCut(MarkerScanner& s, std::string_view text,
                                                         std::vector<std::size_t> cuts) {
  std::vector<std::pair<std::size_t, std::size_t>> reports;
  cuts.push_back(text.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (auto which = s.Feed(text.substr(from, cuts[i] - from))) reports.emplace_back(i, *which);
    from = cuts[i];
  }
  return reports;
}

TEST(MarkerScanner, FindsAMarkerWhereverTheChunksAreCut) {
  const std::string text = "line one\r\nline two\r\n=#=END-1=#=\r\nmore";
  const std::size_t start = text.find("=#=END-1");
  // Every cut position through the marker, and one byte per chunk.
  for (std::size_t cut = start; cut <= start + 8; ++cut) {
    SCOPED_TRACE(cut);
    MarkerScanner s({"=#=END-1", "=#=END-2"});
    auto reports = feedCut(s, text, {cut});
    const std::size_t chunk = cut < start + 8 ? 1 : 0;
    EXPECT_EQ(reports, (std::vector<std::pair<std::size_t, std::size_t>>{{chunk, 0}}));
  }
  MarkerScanner bytewise({"=#=END-1"});
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < text.size(); ++i) cuts.push_back(i);
  auto reports = feedCut(bytewise, text, cuts);
  EXPECT_EQ(reports, (std::vector<std::pair<std::size_t, std::size_t>>{{start + 7, 0}}));
}

TEST(MarkerScanner, ReportsEachOccurrenceOnceAndTheEarliestNeedleFirst) {
  MarkerScanner s({"LONGER-MARK", "END"});
  // "END" ends in the first chunk; the seam with the next one must not report it again.
  EXPECT_EQ(s.Feed("xxENDxx"), 1u);
  EXPECT_EQ(s.Feed("yyyy"), std::nullopt);
  // Both in one chunk: the one that starts first wins.
  EXPECT_EQ(s.Feed("..END..LONGER-MARK"), 1u);
  EXPECT_EQ(s.Feed("LONGER-MARK END"), 0u);
  EXPECT_EQ(s.Feed(""), std::nullopt);
}

TEST(PrintableFilter, DropsEscapesAndControlsEvenWhenSplit) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {{"ab\r\ncd"}, "abcd"},
      {{"\x1b[1;32mgreen\x1b[0m"}, "green"},
      {{"\x1b[3", "1;4", "0mx"}, "x"},         // CSI split twice
      {{"\x1b]0;title\x07t"}, "t"},            // OSC ended by BEL
      {{"\x1b]2;ti", "tle\x1b", "\\u"}, "u"},  // OSC ended by ESC backslash, split
      {{"\x1b(Bq\x1b", "7r\x1bMs"}, "qrs"},    // charset and two-byte sequences
      {{"\x1bP1$r\x1b\\v"}, "v"},              // DCS
      {{"h\xc3\xa9llo\x07\t"}, "hllo"},        // non-ASCII and controls dropped
      {{"\x1b[?25l\x1b[24;1Hz\x1b[K"}, "z"},
  };
  for (const auto& c : cases) {
    PrintableFilter f;
    std::string out;
    for (const auto& chunk : c.chunks) f.Feed(chunk, out);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.chunks);
  }
}

}  // namespace
}  // namespace bench
