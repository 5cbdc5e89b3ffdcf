// The soak's own logic, without a bridge: its command line, its keystrokes, what it reads from
// /proc, and how it judges a run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "keys.hpp"
#include "options.hpp"
#include "proc_stats.hpp"
#include "verdict.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;

// ---- command line -----------------------------------------------------------------------------

errs::Result<Options> parse(std::vector<std::string> args) {
  // Parsing starts from a default Options, so a field that args leave alone shows its default.
  return ParseOptions(args, Options{});
}

TEST(Options, DefaultsAndOverrides) {
  auto d = parse({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->sessions, 50);
  EXPECT_EQ(d->duration, 300s);
  EXPECT_EQ(d->interval, 10s);
  EXPECT_EQ(d->warmup, 60s);

  // Mixes the two spellings, "--name value" and "--name=value". The 10 s run needs its own
  // warm-up: the default of 60 s would not be shorter than the run and would be refused.
  auto o = parse({"--sessions", "3", "--seconds=10", "--interval", "2", "--warmup=4", "--binary",
                  "/x/vellicor", "--command", "yes"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->sessions, 3);
  EXPECT_EQ(o->duration, 10s);
  EXPECT_EQ(o->interval, 2s);
  EXPECT_EQ(o->warmup, 4s);
  EXPECT_EQ(o->binary, "/x/vellicor");
  EXPECT_EQ(o->command, "yes");

  // Minutes land in the same field as seconds: 7 x 60 = 420 s. The default warm-up and interval
  // fit into that run, so no other option is needed.
  auto m = parse({"--minutes", "7"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->duration, 420s);
}

TEST(Options, RefusesWhatCannotRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The numbers sit on the edges of the rules. 0 and 100 are just outside 1 to 99; a run of 60 s
  // equals the default warm-up, which must be strictly shorter; the 20 s run sets its warm-up to 0
  // so that the interval of 30 s is the only thing left to refuse.
  const Case cases[] = {
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--sessions"}, "--sessions needs a value"},
      {{"--sessions", "ten"}, "--sessions needs a whole number, not \"ten\""},
      {{"--sessions", "5x"}, "--sessions needs a whole number, not \"5x\""},
      {{"--sessions", "0"}, "--sessions must be between 1 and 99"},
      {{"--sessions", "100"}, "--sessions must be between 1 and 99"},
      {{"--interval", "0"}, "--interval must be between 1 and 3600"},
      {{"--seconds", "60"}, "--warmup must be shorter than the run"},
      {{"--seconds", "20", "--warmup", "0", "--interval", "30"},
       "--interval must not be longer than the run"},
      {{"stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

// ---- keystrokes -------------------------------------------------------------------------------

// The marker must come from the shell's work, never from the terminal echoing the typed line.
TEST(Keys, MarkerIsPrintedByTheShellButNotTyped) {
  for (int i : {0, 7, 49, 98}) {
    const std::string name = SessionName(i);
    const std::string keys = MarkKeys(name);
    EXPECT_EQ(keys.find(Marker(name)), std::string::npos) << keys;
    ASSERT_TRUE(keys.ends_with("\r"));

    // The closing carriage return acts as the Enter key; it is cut off because the shell would
    // take it as part of the command.
    std::string command = keys.substr(0, keys.size() - 1);
    // popen runs the string in a shell of its own, which starts the inner /bin/sh with the command
    // in double quotes. The outer shell would therefore act first on a quote, dollar sign,
    // backquote or backslash in it.
    FILE* sh = ::popen(("/bin/sh -c \"" + command + "\"").c_str(), "r");
    ASSERT_NE(sh, nullptr);
    char buf[128] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, sh)) out += buf;
    // pclose waits for the shell, so it leaves no child behind for the later test that counts this
    // process's children.
    EXPECT_EQ(::pclose(sh), 0);
    EXPECT_EQ(out, Marker(name) + "\n");
  }
  EXPECT_EQ(SessionName(3), "soak-03");
}

// ---- /proc ------------------------------------------------------------------------------------

TEST(ProcStats, ParseStatFindsStateAndParentAfterTheName) {
  struct Case {
    std::string line;
    std::optional<ProcStat> want;
  };
  // A process name may hold spaces and parentheses, so the state follows the last closing one: "17
  // (a) b (c)) Z 9" must give Z and 9, where stopping at the first would read b. A name left open,
  // a missing parent or an empty line gives no value.
  const Case cases[] = {
      {"4242 (tmux: client) S 100 4242 4242 0 -1", ProcStat{4242, 'S', 100}},
      {"17 (a) b (c)) Z 9 17 17", ProcStat{17, 'Z', 9}},
      {"1 (init) R 0 1 1", ProcStat{1, 'R', 0}},
      {"12 (x S 100", std::nullopt},
      {"12 (x) S", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseStat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    // Both sides agree here on having a value, so past this line c.want has one too.
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid) << c.line;
    EXPECT_EQ(got->state, c.want->state) << c.line;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.line;
  }
}

TEST(ProcStats, StatusFieldsAndThisProcess) {
  // VmRSSx comes first so that a search by prefix would be caught returning 1 for VmRSS.
  const std::string status =
      "Name:\tsoak\nVmRSSx:\t1 kB\nVmRSS:\t   12345 kB\nThreads:\t7\nVmHWM:\t9 kB\n";
  EXPECT_EQ(StatusField(status, "VmRSS"), 12345);
  EXPECT_EQ(StatusField(status, "Threads"), 7);
  EXPECT_EQ(StatusField(status, "VmSwap"), std::nullopt);

  auto u = SampleProcess(::getpid());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_GT(u->rssKiB, 0);
  EXPECT_GE(u->threads, 1);
  EXPECT_GE(u->fds, 3);
}

TEST(ProcStats, CountsChildrenAndZombies) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (child == 0) ::_exit(0);
  // Not waited for yet: a zombie child, as long as this test holds it.
  bool seen = false;
  // The child may still be running at the first look, so sampling repeats for up to 250 x 20 ms =
  // 5 s.
  for (int i = 0; i < 250 && !seen; ++i) {
    auto u = SampleProcess(::getpid());
    ASSERT_TRUE(u);
    // All three must hold in one sample: a zombie still counts as a child until it is reaped.
    seen = u->zombies == 1 && u->children == 1 && u->childPids == std::vector<pid_t>{child};
    if (!seen) ::usleep(20'000);
  }
  EXPECT_TRUE(seen);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = SampleProcess(::getpid());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->children, 0);
}

// ---- judgement --------------------------------------------------------------------------------

// A run of 3 sessions where everything went right: samples every 10 s for 100 s, warm-up 30 s.
Record healthyRun() {
  Record r;
  r.names = {"soak-00", "soak-01", "soak-02"};
  r.warmupSeconds = 30;
  for (int k = 0; k <= 10; ++k) {
    Sample s;
    // Samples fall at 0.01, 10.01 and so on to 100.01 s, so k = 3 at 30.01 s is the first past the
    // warm-up.
    s.elapsed = 10.0 * k + 0.01;
    s.rssKiB = k < 3 ? 8000 + 1000 * k : 20000;  // grows while warming up, then flat
    s.fds = 60;
    s.threads = 9;
    s.children = 3;
    // Running totals, so each must rise from sample to sample; for the second session they go
    // 2000, 4000, 6000.
    s.bytes = {1000u * (k + 1), 2000u * (k + 1), 1500u * (k + 1)};
    r.samples.push_back(s);
  }
  r.answered = {true, true, true};
  r.exists = {true, true, true};
  r.connections = 1;
  r.exitStatus = 0;
  r.logLines = {"2024/05/01 13:45:07 Connecting to 127.0.0.1:4000"};
  return r;
}

std::vector<std::string> failed(const Verdict& v) {
  std::vector<std::string> names;
  for (const auto& c : v.checks) {
    if (!c.pass) names.push_back(c.name);
  }
  return names;
}

TEST(Judge, HealthyRunPassesWithBaselineAfterWarmup) {
  Record r = healthyRun();
  Verdict v = Judge(r);
  EXPECT_TRUE(v.Passed()) << testing::PrintToString(failed(v));
  ASSERT_TRUE(v.baseline);
  EXPECT_EQ(*v.baseline, 3u);  // the first sample at or after 30 s
  EXPECT_EQ(v.rssWarm, 20000);
  EXPECT_EQ(v.rssEnd, 20000);
  EXPECT_EQ(v.rssTolerance, 2000);
}

// Each case spoils a fresh healthy record, and the full list of failed checks is compared, so a
// fault that also trips a second check is noticed.
TEST(Judge, EachFaultFailsItsOwnCheck) {
  struct Case {
    std::string what;
    std::function<void(Record&)> spoil;
    std::vector<std::string> fails;
  };
  // The memory limit is 20000 + 2000 KiB and belongs to the allowed range: 22000 passes and 22001
  // fails.
  const std::vector<Case> cases = {
      {"growth within tolerance", [](Record& r) { r.samples.back().rssKiB = 22000; }, {}},
      {"growth beyond tolerance",
       [](Record& r) { r.samples.back().rssKiB = 22001; },
       {"RSS flat after warm-up"}},
      {"small baseline gets 1 MiB",
       [](Record& r) {
         // 10% of 4000 is only 400, so the floor of 1024 applies and 5024 is exactly the limit.
         for (auto& s : r.samples) s.rssKiB = 4000;
         r.samples.back().rssKiB = 5024;
       },
       {}},
      {"descriptor leak", [](Record& r) { r.samples[7].fds = 61; }, {"descriptors constant"}},
      {"thread leak", [](Record& r) { r.samples.back().threads = 10; }, {"threads constant"}},
      {"client lost midway", [](Record& r) { r.samples[5].children = 2; }, {"children constant"}},
      {"a client short from the start",
       [](Record& r) {
         // The count never changes here, so only the comparison with the three session names can
         // fail the check.
         for (auto& s : r.samples) s.children = 2;
       },
       {"children constant"}},
      {"zombie", [](Record& r) { r.samples[4].zombies = 1; }, {"no zombie"}},
      {"session went quiet",
       [](Record& r) { r.samples[6].bytes[1] = r.samples[5].bytes[1]; },
       {"every session streamed in every interval"}},
      {"no answer", [](Record& r) { r.answered[2] = false; }, {"every session answered"}},
      {"session gone", [](Record& r) { r.exists[0] = false; }, {"every tmux session still exists"}},
      {"reconnected", [](Record& r) { r.connections = 2; }, {"one connection throughout"}},
      {"did not exit",
       [](Record& r) { r.exitStatus.reset(); },
       {"bridge exited with status 0 on shutdown"}},
      {"logged a failure",
       [](Record& r) {
         r.logLines.push_back("2024/05/01 13:46:00 PTY read error for soak-01: EOF");
       },
       {"no log line but the dial"}},
      {"stopped early", [](Record& r) { r.aborted = "interrupted"; }, {"run completed"}},
  };
  for (const auto& c : cases) {
    Record r = healthyRun();
    c.spoil(r);
    EXPECT_EQ(failed(Judge(r)), c.fails) << c.what;
  }
}

// With no samples, Judge must not read a first or last one, and must leave the baseline unset.
TEST(Judge, NoSamplesIsAFailureNotACrash) {
  Record r = healthyRun();
  r.samples.clear();
  r.aborted = "the bridge did not connect";
  Verdict v = Judge(r);
  EXPECT_FALSE(v.Passed());
  EXPECT_FALSE(v.baseline);
}

}  // namespace
}  // namespace soak
