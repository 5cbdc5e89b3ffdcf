// The targets: which figures are judged, against what, and where the limits lie.
#include <gtest/gtest.h>

#include <map>

#include "results.hpp"

namespace bench {
namespace {

ThroughputFigures tput(std::string subject, double seconds, std::optional<double> cpuMs,
                       std::optional<double> tmuxMs, std::uint64_t chunks) {
  ThroughputFigures t;
  t.subject = std::move(subject);
  t.runs = 1;
  t.paneMiB = 60;
  t.seconds = seconds;
  t.subjectCpuMs = cpuMs;
  t.tmuxCpuMs = tmuxMs;
  t.chunks = chunks;
  return t;
}

// A run that meets every target at its limit (throughput a hair inside it: its ratio of two
// speeds is not exact in binary).
Results atTheLimits() {
  Results r;
  // The reference subject is far off the throughput target: it is never judged. Its CPU per pane
  // MiB is the bridge's limit.
  r.throughput = {tput("floor", 0.95, std::nullopt, 1000, 500),
                  tput("bridge ws", 0.9999, 150, 1000, 10000),
                  tput("floor+send", 9.5, 150, 1000, 10000)};
  r.echo = {{"floor", Spread{1000, 0.2, 0.3, 0.5, 0.9}},
            {"bridge ws", Spread{1000, 0.4, 0.6, 1.0, 3}}};
  MemoryFigures m;
  m.sessions = 100;
  m.rss1KiB = 5120;
  m.rssAllKiB = 5120 + 99 * 32;
  m.perExtraKiB = 32;
  m.idleSeconds = 30;
  m.idleCpuMs = 20.5;
  r.memory = m;
  r.encode = EncodeFigures{4096, 2500, 1.5, 0};
  return r;
}

// Keyed by name for lookup, which loses the report order; of two verdicts with the same name only
// the first would be kept.
std::map<std::string, Verdict> byName(const Results& r) {
  std::map<std::string, Verdict> m;
  for (const auto& v : Verdicts(r)) m.emplace(v.name, v);
  return m;
}

TEST(Verdicts, EveryTargetPassesAtItsLimit) {
  const auto v = byName(atTheLimits());
  const std::map<std::string, double> want = {
      {"throughput bridge ws / floor", 0.95 / 0.9999},
      {"CPU bridge ws / tmux server", 0.15},
      {"CPU per pane MiB bridge ws", 2.5},
      {"CPU per pane MiB bridge ws / floor+send", 1},
      {"echo p99 bridge ws - floor p99", 0.5},
      {"idle RSS, one session", 5120},
      {"RSS per extra session", 32},
      {"idle CPU, 100 sessions", 41},
      {"encode speed", 1.5},
      {"encode allocations per chunk", 0},
  };
  ASSERT_EQ(v.size(), want.size());
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(v.count(name));
    EXPECT_NEAR(v.at(name).value, value, 1e-9);
    EXPECT_TRUE(v.at(name).Pass());
  }
}

TEST(Verdicts, EachTargetFailsJustPastItsLimit) {
  struct Case {
    std::string name;
    void (*spoil)(Results&);
  };
  const Case cases[] = {
      {"throughput bridge ws / floor", [](Results& r) { r.throughput[1].seconds = 1.001; }},
      {"CPU bridge ws / tmux server", [](Results& r) { r.throughput[1].tmuxCpuMs = 999.9; }},
      {"CPU per pane MiB bridge ws",
       [](Results& r) {
         r.throughput[1].subjectCpuMs = r.throughput[2].subjectCpuMs = 150.1;
         r.throughput[1].tmuxCpuMs = 1001;
       }},
      {"CPU per pane MiB bridge ws / floor+send",
       [](Results& r) { r.throughput[2].subjectCpuMs = 149.9; }},
      {"echo p99 bridge ws - floor p99", [](Results& r) { r.echo[1].ms.p99 = 1.01; }},
      {"idle RSS, one session", [](Results& r) { r.memory->rss1KiB = 5121; }},
      {"RSS per extra session", [](Results& r) { r.memory->perExtraKiB = 32.1; }},
      {"idle CPU, 100 sessions", [](Results& r) { r.memory->idleCpuMs = 20.51; }},
      {"encode speed", [](Results& r) { r.encode->gibPerSecond = 1.49; }},
      {"encode allocations per chunk", [](Results& r) { r.encode->allocsPerChunk = 0.0001; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Results r = atTheLimits();
    c.spoil(r);
    for (const auto& [name, verdict] : byName(r)) EXPECT_EQ(verdict.Pass(), name != c.name) << name;
  }
}

TEST(Verdicts, NothingIsJudgedWithoutWhatItIsJudgedAgainst) {
  Results r = atTheLimits();
  r.throughput.erase(r.throughput.begin());  // no floor
  r.throughput[1].subjectCpuMs.reset();      // no reference's CPU
  r.throughput[0].tmuxCpuMs.reset();
  r.echo.erase(r.echo.begin());
  r.memory->sessions = 1;
  r.memory->idleSeconds = 0;
  r.encode.reset();
  const auto v = byName(r);
  std::vector<std::string> names;
  for (const auto& [name, verdict] : v) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"CPU per pane MiB bridge ws", "idle RSS, one session"}));
}

}  // namespace
}  // namespace bench
