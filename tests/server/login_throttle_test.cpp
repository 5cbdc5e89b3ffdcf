// The sign-in throttle's arithmetic on a clock of the test's own: free tries, doubling delays,
// tries under way counted, the per-user ceiling that slows only addresses that failed, and
// forgetting.
#include "auth/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using auth::LoginThrottle;

const LoginThrottle::Clock::time_point t0{};

TEST(LoginThrottle, TriesUnderWayCountAndDelaysDouble) {
  LoginThrottle t;
  // Five at once pass; the sixth, before any is decided, waits the first delay.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.Reserve("bob", "a", t0)) << i;
  auto wait = t.Reserve("bob", "a", t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1s);
  for (int i = 0; i < 5; ++i) t.Failed("bob", "a", t0 + 100ms);
  // The delay runs from the failures; then each further failure doubles it.
  EXPECT_TRUE(t.Reserve("bob", "a", t0 + 1s));
  EXPECT_FALSE(t.Reserve("bob", "a", t0 + 1100ms));
  t.Failed("bob", "a", t0 + 1200ms);
  EXPECT_EQ(t.Reserve("bob", "a", t0 + 1200ms).value_or(0s), 2s);
  EXPECT_FALSE(t.Reserve("bob", "a", t0 + 3200ms));
  t.Failed("bob", "a", t0 + 3200ms);
  EXPECT_EQ(t.Reserve("bob", "a", t0 + 3200ms).value_or(0s), 4s);
  // Other users from the address, and the user from elsewhere, are not held back.
  EXPECT_FALSE(t.Reserve("alice", "a", t0 + 3200ms));
  EXPECT_FALSE(t.Reserve("bob", "b", t0 + 3200ms));
}

TEST(LoginThrottle, RightPasswordsAndUncheckedTriesAreGivenBack) {
  LoginThrottle t;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(t.Reserve("bob", "a", t0));
    t.Failed("bob", "a", t0);
  }
  ASSERT_FALSE(t.Reserve("bob", "a", t0));
  t.Succeeded("bob", "a", t0);  // the typos are forgiven
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(t.Reserve("bob", "a", t0)) << i;
    t.Abandoned("bob", "a", t0);  // never checked: never counted
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.Reserve("bob", "a", t0)) << i;
}

TEST(LoginThrottle, AnAddressAcrossUsersAndAUserAcrossAddresses) {
  LoginThrottle::Rules rules;
  LoginThrottle t(rules);
  // One address guessing many users is slowed after its own budget.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(t.Reserve("u" + std::to_string(i), "a", t0)) << i;
    t.Failed("u" + std::to_string(i), "a", t0);
  }
  EXPECT_TRUE(t.Reserve("fresh", "a", t0));
  // Many addresses guessing one user reach the user's ceiling: addresses that failed for that
  // user are then slowed, a clean one is not.
  for (int a = 0; a < 20; ++a) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(t.Reserve("carol", "n" + std::to_string(a), t0)) << a << " " << i;
      t.Failed("carol", "n" + std::to_string(a), t0);
    }
  }
  // An address that failed once for carol, well within its own free tries, now waits for the
  // user's delay; a clean one does not.
  ASSERT_FALSE(t.Reserve("carol", "once", t0 + 1s));
  t.Failed("carol", "once", t0 + 1s);
  EXPECT_EQ(t.Reserve("carol", "once", t0 + 1500ms).value_or(0s), 1500ms);
  EXPECT_FALSE(t.Reserve("carol", "clean", t0 + 1500ms));
  // Failures are forgotten at one a minute.
  EXPECT_FALSE(t.Reserve("fresh", "a", t0 + 30min));
  EXPECT_FALSE(t.Reserve("carol", "n0", t0 + 30min));
}

TEST(LoginThrottle, TablesStayBounded) {
  LoginThrottle::Rules rules;
  rules.maxKeys = 100;
  LoginThrottle t(rules);
  for (int i = 0; i < 1000; ++i) {
    std::string who = std::to_string(i);
    ASSERT_FALSE(t.Reserve(who, who, t0 + std::chrono::milliseconds(i)));
    t.Failed(who, who, t0 + std::chrono::milliseconds(i));
  }
  EXPECT_LE(t.Keys(), 300u);
}

}  // namespace

namespace {

TEST(LoginThrottle, ARightPasswordMakesThePairGoFirstLater) {
  LoginThrottle t;
  EXPECT_EQ(t.Counted("bob", "a", t0), 0);
  ASSERT_FALSE(t.Reserve("bob", "a", t0));
  t.Failed("bob", "a", t0);
  EXPECT_GT(t.Counted("bob", "a", t0), 0);
  ASSERT_FALSE(t.Reserve("bob", "a", t0));
  t.Succeeded("bob", "a", t0);
  EXPECT_LT(t.Counted("bob", "a", t0 + 1s), 0);
  EXPECT_EQ(t.Counted("bob", "b", t0 + 1s), 0);
  EXPECT_EQ(t.Counted("bob", "a", t0 + LoginThrottle::kRemembered), 0);
  // A failure after it counts again.
  ASSERT_FALSE(t.Reserve("bob", "a", t0 + 2s));
  t.Failed("bob", "a", t0 + 2s);
  EXPECT_GT(t.Counted("bob", "a", t0 + 2s), 0);
}

}  // namespace
