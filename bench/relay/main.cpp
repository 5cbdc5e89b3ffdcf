// The relay benchmark: the real vellicor-relay on loopback with many idle fake bridges, with one
// fake bridge streaming to signed-in pages, and with the real bridge for its CPU beside the
// relay's and for keystroke echo. Prints the figures and the targets; exits 0 whenever the
// measurements themselves succeeded.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "machine.hpp"
#include "options.hpp"
#include "parts.hpp"
#include "report.hpp"
#include "scratch.hpp"
#include "sign_in.hpp"
#include "stream/proc.hpp"

#ifndef VELLICOR_RELAY_PROGRAM
#define VELLICOR_RELAY_PROGRAM "vellicor-relay"
#endif
#ifndef VELLICOR_PROGRAM
#define VELLICOR_PROGRAM "vellicor"
#endif
#ifndef BENCH_STREAM_PROGRAM
#define BENCH_STREAM_PROGRAM ""
#endif

namespace relaybench {

// Goes to stderr, which leaves stdout to the report.
void Progress(const std::string& text) {
  std::fprintf(stderr, "[bench-relay] %s\n", text.c_str());
}

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// What the relay logs when it is short of something, counted in its log after each part.
constexpr std::string_view kTroubles[] = {
    "Accept failed", "Refusing connections", "database is busy", "did not answer", "Cannot ",
};

// The relay's soft limit of open files, from /proc/PID/limits.
std::string relayFileLimit(pid_t pid) {
  auto text = bench::ReadSmallFile("/proc/" + std::to_string(pid) + "/limits");
  if (!text) return "?";
  const auto at = text->find("Max open files");
  if (at == std::string::npos) return "?";
  const auto line = text->substr(at, text->find('\n', at) - at);
  // The value is the first column after the label, whatever the padding: "Max open files     1024
  // 524288     files" gives "1024".
  const auto soft = line.find_first_not_of(' ', std::string_view("Max open files").size());
  return line.substr(soft, line.find(' ', soft) - soft);
}

class Suite {
 public:
  Suite(const Options& o, const std::string& dir) : o_(o), dir_(dir) {}

  bool Run() {
    Progress("seeding the relay's data: " + std::to_string(o_.idle ? o_.bridges : 0) +
             " idle machines and 2 more");
    const auto seedStart = Clock::now();
    // Both relays are started later on this same directory, so it is filled once, before either.
    // Without the idle part no idle machines are seeded, which spares the time for them.
    auto accounts = Seed(dir_ + "/data", o_.idle ? o_.bridges : 0);
    if (!accounts) return fail(accounts.error());
    Progress("seeded in " +
             std::to_string(std::chrono::duration<double>(Clock::now() - seedStart).count()) +
             " s");
    // One loop serves both parts. It is declared outside them, so it outlives the relays, fleets
    // and pages that they create.
    Loop loop;
    if (o_.idle) note(idle(loop, *accounts));
    // The three parts share one relay and one sign-in, so asking for any of them starts both.
    if (o_.fanout || o_.bridge || o_.echo) note(streaming(loop, *accounts));
    if (o_.echo && !o_.benchStream.empty()) {
      Progress("echo without the relay: " + o_.benchStream + " --parts=echo");
      auto rows = MeasureStreamEcho(o_.benchStream, o_.keys, dir_ + "/bench-stream.log");
      if (!rows) return fail(rows.error());
      // Appended, while the figure through the relay is inserted at the front, so the relay's echo
      // is listed first.
      results_.echo.insert(results_.echo.end(), rows->begin(), rows->end());
    }
    return ok_;
  }

  const Results& Figures() const { return results_; }

 private:
  bool fail(const errs::Error& err) {
    note(err);
    return false;
  }

  // An error that tests false means success and is ignored, which lets Run pass a part's result
  // straight in.
  void note(const errs::Error& err) {
    if (!err) return;
    ok_ = false;
    std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
  }

  // Notes what the relay logged about running short, and that it is still running.
  void checkRelay(RelayRun& relay, const std::string& part) {
    for (auto trouble : kTroubles) {
      // A count of zero adds no note, so a quiet log leaves the report without remarks.
      if (auto n = relay.LogCount(trouble)) {
        results_.notes.push_back(part + ": the relay logged \"" + std::string(trouble) + "\" " +
                                 std::to_string(n) + " time(s)");
      }
    }
    if (!relay.Running()) {
      results_.notes.push_back(part + ": the relay ended on its own; its log ends:\n" +
                               relay.LogTail(1500));
    }
  }

  errs::Error idle(Loop& loop, const Accounts& accounts) {
    RelayRun relay;
    if (auto err = relay.Start(o_.relay, dir_ + "/data", dir_ + "/relay-idle.log")) return err;
    Progress("idle: " + std::to_string(o_.bridges) + " bridges, then " +
             std::to_string(o_.idleSeconds) + " s idle");
    auto f = MeasureIdle(loop, relay, accounts.idleTokens, o_.idleSeconds);
    // Done before the result is looked at, so the relay's own complaints are recorded even when
    // the measurement failed, which is when they help most.
    checkRelay(relay, "idle");
    if (!f) return f.error();
    results_.idle = *f;
    // Must come before Stop: /proc/PID/limits is gone once the process has ended and been reaped.
    results_.idle->relayFileLimit = relayFileLimit(relay.Pid());
    const auto stopStart = Clock::now();
    relay.Stop();
    Progress("the relay stopped in " +
             std::to_string(std::chrono::duration<double>(Clock::now() - stopStart).count()) +
             " s");
    return {};
  }

  errs::Error streaming(Loop& loop, const Accounts& accounts) {
    RelayRun relay;
    if (auto err = relay.Start(o_.relay, dir_ + "/data", dir_ + "/relay-stream.log")) return err;
    // Signs in once; the same cookie then serves the pages of all the streaming parts.
    auto cookie = loop.Await(SignIn(relay.Port(), accounts.user, accounts.password));
    if (!cookie) return cookie.error();
    // The error is kept, not returned at once, so that the log is checked on failure too.
    auto err = streamingParts(loop, relay, accounts, *cookie);
    checkRelay(relay, "streaming");
    return err;
  }

  errs::Error streamingParts(Loop& loop, RelayRun& relay, const Accounts& accounts,
                             const std::string& cookie) {
    if (o_.fanout) {
      auto f = MeasureFanout(loop, relay, accounts, cookie, o_.viewers, o_.streamSeconds,
                             o_.streamRate, o_.binaryPages != 0);
      if (!f) return f.error();
      results_.fanout = *f;
      for (const auto& run : *f) {
        if (run.resets == 0) continue;
        results_.notes.push_back(
            std::to_string(run.viewers) + " page(s): the pages fell behind " +
            std::to_string(run.resets) + " time(s): the relay read the bridge faster than it " +
            "could write to them, dropped their output and replayed the screen");
      }
    }
    if (!o_.bridge && !o_.echo) return {};
    const auto genBytes = static_cast<std::uint64_t>(o_.tmuxMiB * kMiB);
    BridgeScene scene(loop);
    Progress("the real bridge on a private tmux server");
    if (auto err = scene.Open(relay, o_.vellicor, accounts.tmuxToken, cookie, genBytes,
                              dir_ + "/vellicor.log", o_.pages, nullptr, o_.binaryPages != 0)) {
      return err;
    }
    if (o_.bridge) {
      Progress("bridge: " + std::to_string(o_.tmuxMiB) +
               " MiB through tmux, the bridge and "
               "the relay to " +
               std::to_string(o_.pages) + " page(s)");
      auto f = MeasureBridgeCost(loop, relay, scene, genBytes);
      if (!f) return f.error();
      results_.bridgeCost = *f;
    }
    if (o_.echo) {
      Progress("echo: " + std::to_string(o_.keys) + " keystrokes through the relay");
      auto e = MeasureRelayEcho(loop, scene, o_.keys);
      if (!e) return e.error();
      results_.echo.insert(results_.echo.begin(), *e);
    }
    return {};
  }

  // Both are references, so the options and the directory's path must outlive the suite.
  const Options& o_;
  const std::string& dir_;
  Results results_;
  bool ok_ = true;
};

int run(int argc, char** argv) {
  Options defaults;
  defaults.relay = VELLICOR_RELAY_PROGRAM;
  defaults.vellicor = VELLICOR_PROGRAM;
  defaults.benchStream = BENCH_STREAM_PROGRAM;
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defaults);
  if (!opts) {
    std::fprintf(stderr, "%s\n%s", opts.error().Text().c_str(), Usage(argv[0]).c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  // A peer that went away must fail a write, not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  // This process holds a descriptor per fake bridge: as many as the system lets it.
  const rlimit files = RaiseDescriptorLimit(0);

  try {
    Scratch scratch;
    if (auto err = scratch.Make()) {
      std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
      return 1;
    }
    const std::string loadBefore = bench::LoadAverage();
    Suite suite(*opts, scratch.Path());
    const bool ok = suite.Run();
    std::fputs(MachineLine(loadBefore, files).c_str(), stdout);
    std::fputs(FormatReport(suite.Figures(), ReportSetup{opts->streamRate}).c_str(), stdout);
    if (!ok) {
      scratch.Keep();
      std::fprintf(stderr, "The relay's and the bridge's logs are kept in %s\n",
                   scratch.Path().c_str());
    }
    return ok ? 0 : 1;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "measurement failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace relaybench

int main(int argc, char** argv) {
  return relaybench::run(argc, argv);
}
