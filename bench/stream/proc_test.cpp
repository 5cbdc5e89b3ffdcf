// Reading /proc: the parsers on fixed texts, and the readers on this process and a child of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "proc.hpp"

extern char** environ;

namespace bench {
namespace {

// A tmux server's line: the command name holds a space and a parenthesis.
constexpr std::string_view kStat =
    "4242 (tmux: server) x) S 1 4242 4242 0 -1 4194560 1203 0 0 0 731 219 0 0 20 0 1 0 "
    "123456 9875456 1024 18446744073709551615 1 1 0 0 0 0 0 4096 134433283 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcParsing, StatFieldsCountFromTheEndOfTheCommandName) {
  EXPECT_EQ(StatCpuTicks(kStat), 731u + 219u);
  EXPECT_EQ(StatChildTicks(kStat), 0u);
  EXPECT_EQ(StatChildTicks("4242 (a) S 1 1 1 0 -1 0 0 0 0 0 5 6 7 8 20"), 7u + 8u);
  EXPECT_EQ(StatParent(kStat), 1);
  EXPECT_EQ(StatCpuTicks("12 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(StatCpuTicks("no parenthesis at all"), std::nullopt);
}

TEST(ProcParsing, StatusValuesByExactName) {
  const std::string_view status =
      "Name:\tvellicor\nVmHWM:\t    9120 kB\nVmRSS:\t    4312 kB\nVmRSSx:\t 1 kB\nVmSwap:\t0 kB\n";
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"VmRSS", 4312},        {"VmHWM", 9120},          {"VmSwap", 0},
      {"VmRS", std::nullopt}, {"VmData", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusKiB(status, c.name), c.want) << c.name;
  EXPECT_EQ(SchedstatNanos("123456789 2222 33\n"), 123456789u);
  EXPECT_EQ(SchedstatNanos(""), std::nullopt);
  EXPECT_EQ(SchedstatSlices("123456789 2222 33\n"), 33u);
  EXPECT_EQ(SchedstatSlices("123456789 2222"), std::nullopt);
  EXPECT_EQ(StatusKiB("rchar: 4096\nwchar: 10\nsyscr: 17\nsyscw: 3\n", "syscr"), 17u);
}

TEST(ProcReading, ThisProcessAndAChildOfIt) {
  auto before = CpuNanos(::getpid());
  ASSERT_TRUE(before.has_value());
  // Some work on a second thread, which the sum over threads must include.
  std::thread([] {
    volatile std::uint64_t x = 0;
    for (int i = 0; i < 20'000'000; ++i) x = x + i;
  }).join();
  auto after = CpuNanos(::getpid());
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);
  EXPECT_GT(RssKiB(::getpid()).value_or(0), 0u);
  EXPECT_GE(PeakKiB(::getpid()).value_or(0), RssKiB(::getpid()).value_or(0));
  EXPECT_GT(CpuSlices(::getpid()).value_or(0), 0u);
  EXPECT_GT(ReadCalls(::getpid()).value_or(0), 0u);

  pid_t child = 0;
  char sleepName[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // The child shows up once it has exec'd (its command name changes then).
  std::vector<pid_t> found;
  for (int i = 0; i < 250 && found.empty(); ++i) {
    found = ChildrenOf(::getpid(), "sleep");
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto others = ChildrenOf(::getpid(), "tmux");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(found, std::vector<pid_t>{child});
  EXPECT_TRUE(others.empty());
}

}  // namespace
}  // namespace bench
