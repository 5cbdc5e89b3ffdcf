// Session-name rules: which names a new session may have, which may stand in a target, and how a
// name is quoted in an error.
#include "sessions/session_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "session_names_table.hpp"

namespace tmux {
namespace {

// Both tables run through the same check, since the rule must refuse the second one's names even
// where tmux would have kept them.
TEST(CheckNewSessionName, Table) {
  for (const auto* table : {&testdata::NewSessionNames, &testdata::RefusedButKept}) {
    for (const auto& c : *table) {
      errs::Error err = CheckNewSessionName(c.name);
      if (c.why.empty()) {
        EXPECT_FALSE(err) << QuoteName(c.name) << ": " << err.Text();
      } else {
        // The expected text calls QuoteName itself, so a quoting mistake would appear on both
        // sides and go unnoticed here; the literals in the next test pin it down.
        EXPECT_EQ(err.Text(), "invalid session name " + QuoteName(c.name) + ": " + c.why);
      }
    }
  }
}

TEST(CheckNewSessionName, ErrorTextIsOnePrintableLine) {
  EXPECT_EQ(CheckNewSessionName("a:b").Text(),
            "invalid session name \"a:b\": tmux does not allow ':' or '.'");
  // The line feed comes out as a backslash and an 'n', which keeps the message on one line.
  EXPECT_EQ(CheckNewSessionName("x\ny").Text(),
            "invalid session name \"x\\ny\": control characters are not allowed");
}

TEST(QuoteName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain name", "\"plain name\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1b\x7f", "\"\\x01\\x1b\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteName(in), want) << want;
}

TEST(CheckTarget, Table) {
  // Targets carry the "tmb-" prefix. The NUL case passes its length, 7, because a plain literal
  // would stop at "tmb-a" and be accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"tmb-a", ""},
      {"tmb-", ""},
      {"tmb-*", ""},
      {"tmb-a\nb", ""},  // tmux simply finds no such session
      {"", "invalid session name \"\": empty"},
      {"tmb-a:b", "invalid session name \"tmb-a:b\": tmux does not allow ':' or '.'"},
      {"tmb-a.0", "invalid session name \"tmb-a.0\": tmux does not allow ':' or '.'"},
      {"tmb-a:", "invalid session name \"tmb-a:\": tmux does not allow ':' or '.'"},
      {std::string("tmb-a\0z", 7), "invalid session name \"tmb-a\\x00z\": NUL is not allowed"},
      {"tmb-a;",
       "invalid session name \"tmb-a;\": tmux ends a command at an argument ending in ';'"},
      {"tmb-;", "invalid session name \"tmb-;\": tmux ends a command at an argument ending in ';'"},
      {"tmb-a;b", ""},
  };
  // An accepted target yields an error whose text is empty.
  for (const auto& [in, want] : cases) EXPECT_EQ(CheckTarget(in).Text(), want) << in;
}

}  // namespace
}  // namespace tmux
