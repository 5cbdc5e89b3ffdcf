// ParseSessionList: which lines of tmux's listing become bridge sessions.
#include "tmux/session_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tmux {
namespace {

std::optional<std::vector<std::string>> names(std::string_view output) {
  return ParseSessionList(output);
}

using Names = std::vector<std::string>;

struct Case {
  const char* what;
  std::string output;
  std::optional<Names> want;
};

TEST(ParseSessionList, Table) {
  // With "tmb-" and "\r" the line is 65,535 bytes: one short of the limit.
  const std::string longName(MaxSessionLine - 6, 'x');
  const std::vector<Case> cases = {
      {"mixed, in tmux's order", "tmb-alpha\nother\ntmb-beta\n", Names{"alpha", "beta"}},
      {"prefix stripped once", "tmb-tmb-x\n", Names{"tmb-x"}},
      {"prefix alone is an empty name", "tmb-\n", Names{""}},
      {"prefix must start the line", "xtmb-a\nTMB-b\ntmb\n", std::nullopt},
      {"only other sessions", "main\nwork\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"CR before LF removed", "tmb-a\r\ntmb-b\r\n", Names{"a", "b"}},
      {"only one CR removed, and only before LF", "tmb-a\r\r\ntmb-b\rc\n", Names{"a\r", "b\rc"}},
      {"last line without LF", "tmb-a\ntmb-b", Names{"a", "b"}},
      {"last line without LF, CR kept off", "tmb-a\r", Names{"a"}},
      {"empty lines skipped", "\n\ntmb-a\n\n", Names{"a"}},
      {"line just under the limit", "tmb-" + longName + "\r\ntmb-b\n", Names{longName, "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.output), c.want) << c.what;
  }
}

TEST(ParseSessionList, LongLineEndsTheScan) {
  const std::string at(MaxSessionLine, 'x');
  const std::string limit = "tmb-" + std::string(MaxSessionLine - 4, 'x');

  // Sessions before the long line are kept; it and everything after are dropped.
  EXPECT_EQ(names("tmb-a\n" + limit + "\ntmb-b\n"), Names{"a"});
  EXPECT_EQ(names("tmb-a\n" + at + "\ntmb-b\n"), Names{"a"});
  // The carriage return counts towards the length.
  EXPECT_EQ(names("tmb-a\n" + limit.substr(1) + "\r\ntmb-b\n"), Names{"a"});
  // Also without a line feed at the end, and when nothing came before.
  EXPECT_EQ(names("tmb-a\n" + limit), Names{"a"});
  EXPECT_EQ(names(limit + "\ntmb-b\n"), std::nullopt);
}

}  // namespace
}  // namespace tmux
