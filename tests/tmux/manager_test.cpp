// Manager against a real tmux on a private server: listing the bridge's sessions.
#include "tmux/manager.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux/private_tmux.hpp"

namespace tmux {
namespace {

using Names = std::vector<std::string>;

std::optional<Names> listedNames(const Manager& m) {
  return m.ListSessions();
}

TEST(Manager, WindowTargetAddsThePrefix) {
  Manager m;
  EXPECT_EQ(m.GetWindowTarget("work"), "tmb-work");
  EXPECT_EQ(m.GetWindowTarget(""), "tmb-");
  EXPECT_EQ(m.GetWindowTarget("tmb-x"), "tmb-tmb-x");
}

TEST(ManagerListSessions, NoServerIsAnEmptyList) {
  support::PrivateTmux server;
  // An empty list (sent as []), not "no list" (sent as null).
  EXPECT_EQ(listedNames(Manager{}), Names{});
}

TEST(ManagerListSessions, OnlyOtherSessionsIsNoList) {
  support::PrivateTmux server;
  ASSERT_FALSE(server.NewSession("main"));
  ASSERT_FALSE(server.NewSession("work"));
  ASSERT_EQ(server.SessionNames(), (Names{"main", "work"}));
  EXPECT_EQ(listedNames(Manager{}), std::nullopt);
}

TEST(ManagerListSessions, BridgeSessionsInTmuxOrder) {
  support::PrivateTmux server;
  for (const char* name : {"tmb-beta", "other", "tmb-tmb-x", "tmb-alpha"}) {
    ASSERT_FALSE(server.NewSession(name)) << name;
  }
  // tmux's order is its own (by name), whatever the order of creation.
  Names all = server.SessionNames();
  Names want;
  for (const auto& name : all) {
    if (name.starts_with("tmb-")) want.push_back(name.substr(4));
  }
  ASSERT_EQ(want, (Names{"alpha", "beta", "tmb-x"}));
  EXPECT_EQ(listedNames(Manager{}), want);

  // The listing follows the server: a killed session is gone from the next one.
  ASSERT_FALSE(server.Tmux({"kill-session", "-t", "=tmb-beta"}));
  EXPECT_EQ(listedNames(Manager{}), (Names{"alpha", "tmb-x"}));
}

TEST(ManagerListSessions, TmuxMissingIsAnEmptyList) {
  support::PrivateTmux server;
  ASSERT_FALSE(server.NewSession("tmb-a"));
  support::TempDir empty;
  support::ScopedEnv path("PATH", empty.Path());
  EXPECT_EQ(listedNames(Manager{}), Names{});
}

// The watch's listing reads like ListSessions while tmux answers, and fails where tmux could not
// tell, so that a watch keeps its last list instead of taking every session for gone.
TEST(ManagerWatchSessions, AnswersLikeTheListingAndFailsWhereTmuxCannotTell) {
  support::PrivateTmux server;
  const Manager m;
  constexpr std::chrono::seconds limit{5};
  auto noServer = m.WatchSessions(limit);
  ASSERT_TRUE(noServer.ok()) << noServer.error().Text();
  EXPECT_EQ(*noServer, Names{});

  ASSERT_FALSE(server.NewSession("other"));
  auto others = m.WatchSessions(limit);
  ASSERT_TRUE(others.ok()) << others.error().Text();
  EXPECT_EQ(*others, std::nullopt);

  ASSERT_FALSE(server.NewSession("tmb-a"));
  auto mine = m.WatchSessions(limit);
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_EQ(*mine, Names{"a"});
  EXPECT_FALSE(m.KnownGone("a"));
  EXPECT_TRUE(m.KnownGone("b"));
  EXPECT_FALSE(m.KnownGone("a:0")) << "a name tmux would misread is not asked about";

  support::TempDir empty;
  support::ScopedEnv path("PATH", empty.Path());
  EXPECT_FALSE(m.WatchSessions(limit).ok()) << "no tmux at all read as no sessions";
  EXPECT_FALSE(m.KnownGone("b")) << "without tmux nothing is known";
}

}  // namespace
}  // namespace tmux
