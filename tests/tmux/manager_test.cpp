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

}  // namespace
}  // namespace tmux
