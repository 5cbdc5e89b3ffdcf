// The writer's decisions over time, without sockets or timers.
#include "relay/writer_schedule.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Action = WriterSchedule::Action;
using clock = WriterSchedule::clock;

// Pings go out every period even while output streams without a pause, and health checks come
// first when both are due.
TEST(WriterSchedule, PingsAndChecksComeBetweenOutputWhenDue) {
  const auto t0 = clock::time_point{} + 1h;
  WriterSchedule s(30s, 10s, 60s, t0);
  EXPECT_EQ(s.Decide(t0, true).action, Action::Send);
  EXPECT_EQ(s.Decide(t0 + 9s, true).action, Action::Send);
  EXPECT_EQ(s.Decide(t0 + 10s, true).action, Action::CheckHealth);
  EXPECT_EQ(s.Decide(t0 + 10s, true).action, Action::Send);
  EXPECT_EQ(s.Decide(t0 + 30s, true).action, Action::CheckHealth);
  EXPECT_EQ(s.Decide(t0 + 30s, true).action, Action::Ping);
  EXPECT_EQ(s.Decide(t0 + 30s, true).action, Action::Send);
  // The next ping is a period after the last one was sent, not after it was due.
  EXPECT_EQ(s.Decide(t0 + 45s, true).action, Action::CheckHealth);
  EXPECT_EQ(s.Decide(t0 + 54s, true).action, Action::Send);
  EXPECT_EQ(s.Decide(t0 + 60s, true).action, Action::CheckHealth);
  EXPECT_EQ(s.Decide(t0 + 60s, true).action, Action::Ping);
  EXPECT_EQ(s.Decide(t0 + 60s, true).action, Action::Send);
}

// With nothing queued the writer sleeps until the next check or ping, whichever is first.
TEST(WriterSchedule, WaitsUntilTheNextDueStep) {
  const auto t0 = clock::time_point{} + 1h;
  WriterSchedule s(30s, 10s, 60s, t0);
  auto next = s.Decide(t0 + 1s, false);
  EXPECT_EQ(next.action, Action::Wait);
  EXPECT_EQ(next.until, t0 + 10s);
  EXPECT_EQ(s.Decide(t0 + 10s, false).action, Action::CheckHealth);
  EXPECT_EQ(s.Decide(t0 + 10s, false).until, t0 + 20s);
  WriterSchedule fastPing(5s, 10s, 60s, t0);
  EXPECT_EQ(fastPing.Decide(t0, false).until, t0 + 5s);
}

// The relay is gone once it has been silent for longer than the pong wait, not at exactly it.
TEST(WriterSchedule, DeadAfterThePongWait) {
  const auto t0 = clock::time_point{} + 1h;
  WriterSchedule s(30s, 10s, 60s, t0);
  EXPECT_FALSE(s.Dead(t0 + 60s, t0));
  EXPECT_TRUE(s.Dead(t0 + 60s + 1ms, t0));
  EXPECT_FALSE(s.Dead(t0 + 90s, t0 + 31s));
}

}  // namespace
}  // namespace relay
