// Idle bridges: many fake bridges up at once, the relay's memory with them, and whether they all
// stay up past the relay's keep-alive ping with their own pings answered.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "fleet.hpp"
#include "parts.hpp"
#include "stream/proc.hpp"

namespace relaybench {
namespace {

using namespace std::chrono_literals;

// The real bridge's ping period.
constexpr auto kPingPeriod = 30s;

// A reading that is absent becomes 0, so a process whose memory can't be read shows as 0 KiB and
// doesn't stop the measurement.
double kib(std::optional<std::uint64_t> v) {
  return v ? double(*v) : 0;
}

// Counts the entries of /proc/PID/fd. The error_code forms keep a failure from throwing: a
// directory that can't be opened gives 0, and an error part way ends the count at what was seen.
double openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  double n = 0;
  for (auto it = fds; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::string tallyLine(const Fleet::Tally& t) {
  return std::to_string(t.up) + " up, " + std::to_string(t.dialing) + " dialing, " +
         std::to_string(t.gaveUp) + " refused, " + std::to_string(t.ended) + " ended";
}

}  // namespace

// Takes the relay's memory before, just after connecting and after the idle time, with its CPU
// time over the idle time alone. A fleet that doesn't settle, or a relay that ends while idle,
// gives an error instead of partial figures.
errs::Result<IdleFigures> MeasureIdle(Loop& loop, RelayRun& relay,
                                      const std::vector<std::string>& tokens, double idleSeconds) {
  IdleFigures f;
  f.bridges = static_cast<int>(tokens.size());
  f.idleSeconds = idleSeconds;
  const pid_t pid = relay.Pid();
  f.rssBaseKiB = kib(bench::RssKiB(pid));

  // The fleet belongs to the loop's thread, so it is created, started, counted and closed only
  // inside Call.
  auto fleet = loop.Call([&] {
    auto fl =
        std::make_shared<Fleet>(loop.Executor(), relay.Port(), tokens,
                                std::chrono::duration_cast<std::chrono::milliseconds>(kPingPeriod));
    fl->Start();
    return fl;
  });
  // Runs on every return path, the error ones included. It is declared after fleet and so
  // destroyed before it, which lets it close the bridges and drop this reference on the loop's
  // thread.
  struct Release {
    Loop& loop;
    std::shared_ptr<Fleet>& fleet;
    ~Release() {
      loop.Call([this] {
        fleet->Close();
        fleet.reset();
      });
    }
  } release{loop, fleet};

  // Every dial ends within its attempts' bounds; this only guards against a stuck relay.
  const auto bound = 120s + tokens.size() * 20ms;
  // With 10000 tokens the bound is 120 s + 200 s = 320 s. It is held in milliseconds, hence the
  // division by 1000 in the message.
  const auto deadline = Clock::now() + bound;
  auto lastShown = Clock::now();
  Fleet::Tally t;
  for (;;) {
    t = loop.Call([&] { return fleet->Count(); });
    // Bridges that gave up count as settled too, so up may be below the number of tokens here.
    if (t.settledSeconds) break;
    if (Clock::now() >= deadline) {
      return errs::Error::New("the bridges had not all connected or given up after " +
                              std::to_string(bound.count() / 1000) + " s: " + tallyLine(t));
    }
    if (Clock::now() - lastShown >= 5s) {
      lastShown = Clock::now();
      Progress("  " + tallyLine(t));
    }
    std::this_thread::sleep_for(100ms);
  }
  f.up = static_cast<int>(t.up);
  f.gaveUp = static_cast<int>(t.gaveUp);
  f.refusals = t.refusals;
  f.connectSeconds = *t.settledSeconds;
  Progress("  " + tallyLine(t) + " after " + std::to_string(f.connectSeconds) + " s");
  // Let the relay's last bookkeeping (the accounts' records of each bridge) finish.
  std::this_thread::sleep_for(1s);
  f.rssUpKiB = kib(bench::RssKiB(pid));
  f.relayFds = openDescriptors(pid);
  f.benchRssKiB = kib(bench::RssKiB(::getpid()));

  const auto cpu0 = bench::CpuTickNanos(pid);
  const auto idleEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(idleSeconds));
  while (Clock::now() < idleEnd) {
    // Sleeps a second at most, so a relay that ends is noticed soon, and the last sleep is cut to
    // what is left of the idle time.
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, idleEnd - Clock::now()));
    if (Clock::now() - lastShown >= 10s) {
      lastShown = Clock::now();
      t = loop.Call([&] { return fleet->Count(); });
      Progress("  idle: " + tallyLine(t) + ", " + std::to_string(t.pongs) + " pongs of " +
               std::to_string(t.pingsSent) + " pings, " + std::to_string(t.relayPings) +
               " pings from the relay; relay RSS " +
               std::to_string(bench::RssKiB(pid).value_or(0)) + " KiB");
    }
    if (!relay.Running()) return errs::Error::New("the relay ended:\n" + relay.LogTail());
  }
  const auto cpu1 = bench::CpuTickNanos(pid);
  // Needs both readings; without either one, idleCpuMs keeps its initial value. The ticks are in
  // nanoseconds, so 1e6 of them make one millisecond.
  if (cpu0 && cpu1) f.idleCpuMs = double(*cpu1 - *cpu0) / 1e6;
  f.rssIdleKiB = kib(bench::RssKiB(pid));
  t = loop.Call([&] { return fleet->Count(); });
  f.stillUp = static_cast<int>(t.up);
  f.ends = t.ends;
  f.pingsSent = t.pingsSent;
  f.pongs = t.pongs;
  f.relayPings = t.relayPings;
  f.unanswered = t.unanswered;
  return f;
}

}  // namespace relaybench
