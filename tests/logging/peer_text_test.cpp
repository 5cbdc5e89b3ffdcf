// Peer-supplied text in log lines: escaped so that it stays on its line and cannot drive the
// terminal, cut so that it cannot flood the log, and plain text unchanged.
#include "logging/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.hpp"

namespace logging {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string want;
};

TEST(PeerText, Table) {
  const std::string longName(300, 'n');
  // 255 ASCII bytes and a two-byte character across the cut: the whole character goes.
  const std::string acrossCut = std::string(255, 'a') + "\xc3\xa9" + "zz";
  const std::vector<Case> cases = {
      {"plain", "work 1", "work 1"},
      {"empty", "", ""},
      {"UTF-8 kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"backslash and quotes kept", R"(a\b "c")", R"(a\b "c")"},
      {"title sequence", "lap\x1b]0;PWNED\x07", "lap\\x1b]0;PWNED\\a"},
      {"forged line", "bye\n2099/01/01 00:00:00 Connected to attacker",
       "bye\\n2099/01/01 00:00:00 Connected to attacker"},
      {"named C0", "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {"other C0 and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"C1 as UTF-8",
       "a\xc2\x85\xc2\x9b"
       "b",
       "a\\u0085\\u009bb"},
      {"just past C1 kept", "\xc2\xa0", "\xc2\xa0"},
      {"bytes that are not UTF-8", "\x9b\xff\xc3(", "\\x9b\\xff\\xc3("},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"exactly the limit", std::string(256, 'x'), std::string(256, 'x')},
      {"cut with its mark", longName, std::string(256, 'n') + " [... 44 more bytes]"},
      {"cut before a character", acrossCut, std::string(255, 'a') + " [... 4 more bytes]"},
      {"escapes count once, before escaping", std::string(300, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\n";
         return s + " [... 44 more bytes]";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerText(c.in), c.want) << c.what;
}

// Whatever a caller forgot to escape, a log line stays one line with no control character.
TEST(Log, StaysOneLine) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Log("Read error: bye\n2099/01/01 00:00:00 Connected\x1b[2J\\x1b");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Read error: bye\\n2099/01/01 00:00:00 Connected\\x1b[2J\\x1b"))
      << lines[0];
}

}  // namespace
}  // namespace logging
