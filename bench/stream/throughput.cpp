// Throughput: how long a session's burst of output takes to reach the far side, and what it
// costs the bridge and the tmux server meanwhile.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "parts.hpp"
#include "pin.hpp"
#include "proc.hpp"
#include "terminal_scan.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

struct Run {
  double seconds = 0;
  std::uint64_t chunks = 0;
  std::uint64_t dataBytes = 0;
  std::uint64_t wireBytes = 0;
  std::optional<double> subjectCpuMs;
  std::optional<double> tmuxCpuMs;
  std::optional<std::uint64_t> readCalls;
  std::optional<std::uint64_t> cpuSlices;
  bool markerLost = false;
};

// Counts the chunks of one run and notices the end marker; fed on the subject's thread.
struct Watch {
  // Guards everything below: the subject's thread writes in Feed while runOnce waits and then
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  // The order matters: index 0 is the first drawing and index 1 the repeated one, and runOnce
  // derives markerLost from that index.
  MarkerScanner scanner{{std::string(kEndMarker), std::string(kEndMarkerAgain)}};
  std::optional<std::size_t> found;  // which marker came first
  Clock::time_point at;
  std::uint64_t chunks = 0, dataBytes = 0, wireBytes = 0;

  void Feed(const Chunk& c) {
    std::lock_guard lock(mu);
    // The generator redraws its second marker every 0.25 s until killed. Stopping here freezes the
    // counts and the time at the first marker seen.
    if (found) return;
    ++chunks;
    dataBytes += c.data.size();
    wireBytes += c.wireBytes;
    if (auto which = scanner.Feed(c.data)) {
      found = which;
      // The chunk's own arrival time, so the delay in waking the waiting thread does not count as
      // throughput time.
      at = c.at;
      cv.notify_all();
    }
  }
};

std::optional<double> ms(std::optional<std::uint64_t> ns) {
  if (!ns) return std::nullopt;
  return double(*ns) / 1e6;
}

std::optional<double> cpuMs(std::optional<pid_t> pid) {
  if (!pid) return std::nullopt;
  return ms(CpuNanos(*pid));
}

template <class T>
std::optional<T> minus(std::optional<T> a, std::optional<T> b) {
  if (!a || !b) return std::nullopt;
  return *a - *b;
}

template <class Fn>
std::optional<std::uint64_t> ofSubject(const Subject& s, Fn fn) {
  const auto pid = s.MeasuredPid();
  if (!pid) return std::nullopt;
  return fn(*pid);
}

// One run of `command` (a generator's), which ends with the end markers; `limit` bounds the wait.
errs::Result<Run> runOnce(const Stage& stage, Subject& s, const std::string& command,
                          std::chrono::seconds limit, const std::string& name) {
  if (auto err = stage.NewSession(name, command)) return err;
  struct Cleanup {
    const Stage& stage;
    Subject& s;
    const std::string& name;
    ~Cleanup() {
      s.SetHandler(name, nullptr);
      stage.KillSession(name);
    }
  } cleanup{stage, s, name};

  if (auto err = s.Attach(name)) return errs::Error::Wrap("attaching " + name, err);
  if (!WaitSettled(s, name, 300ms, 10s)) {
    return errs::Error::New(s.Name() + ": session " + name + " drew nothing within 10 s");
  }
  ApplyPins(stage, s);
  auto watch = std::make_shared<Watch>();
  if (!s.SetHandler(name, [watch](const Chunk& c) { watch->Feed(c); })) {
    return errs::Error::New(s.Name() + ": cannot watch " + name);
  }
  const auto tmuxPid = stage.ServerPid();
  const auto subjectBefore = ms(s.CpuNanos());
  const auto tmuxBefore = cpuMs(tmuxPid);
  const auto readsBefore = ofSubject(s, ReadCalls);
  const auto slicesBefore = ofSubject(s, CpuSlices);
  const auto start = s.Type(name, "g");
  if (!start) return errs::Error::New(s.Name() + ": cannot send the starting keystroke");

  std::unique_lock lock(watch->mu);
  if (!watch->cv.wait_for(lock, limit, [&] { return watch->found.has_value(); })) {
    return errs::Error::New(s.Name() + ": the end marker did not arrive within " +
                            std::to_string(limit.count()) + " s");
  }
  Run run;
  run.subjectCpuMs = minus(ms(s.CpuNanos()), subjectBefore);
  run.tmuxCpuMs = minus(cpuMs(tmuxPid), tmuxBefore);
  run.readCalls = minus(ofSubject(s, ReadCalls), readsBefore);
  run.cpuSlices = minus(ofSubject(s, CpuSlices), slicesBefore);
  run.seconds = std::chrono::duration<double>(watch->at - *start).count();
  run.chunks = watch->chunks;
  run.dataBytes = watch->dataBytes;
  run.wireBytes = watch->wireBytes;
  run.markerLost = *watch->found != 0;
  return run;
}

ThroughputFigures summarise(const std::string& subject, double mib, std::vector<Run> runs,
                            bool hasWire) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& median = runs[(runs.size() - 1) / 2];
  ThroughputFigures f;
  f.subject = subject;
  f.runs = static_cast<int>(runs.size());
  f.paneMiB = mib;
  f.seconds = median.seconds;
  f.fastestSeconds = runs.front().seconds;
  f.slowestSeconds = runs.back().seconds;
  f.chunks = median.chunks;
  f.terminalMiB = double(median.dataBytes) / (1 << 20);
  f.wireMiB = hasWire ? double(median.wireBytes) / (1 << 20) : 0;
  f.subjectCpuMs = median.subjectCpuMs;
  f.tmuxCpuMs = median.tmuxCpuMs;
  f.readCalls = median.readCalls;
  f.cpuSlices = median.cpuSlices;
  f.markerLost = static_cast<int>(
      std::count_if(runs.begin(), runs.end(), [](const Run& r) { return r.markerLost; }));
  return f;
}

// `rounds` runs of command per subject, the subjects taking turns within a round.
errs::Result<std::vector<ThroughputFigures>> measure(const Stage& stage,
                                                     const std::vector<Subject*>& subjects,
                                                     const std::string& part,
                                                     const std::string& command, double mib,
                                                     std::chrono::seconds limit, int rounds) {
  std::vector<std::vector<Run>> runs(subjects.size());
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      Subject& s = *subjects[i];
      std::string name = part + "-" + std::to_string(i) + "-" + std::to_string(round);
      auto run = runOnce(stage, s, command, limit, name);
      if (!run) return errs::Error::Wrap(part + ", " + s.Name(), run.error());
      runs[i].push_back(*run);
    }
  }
  std::vector<ThroughputFigures> figures;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const auto pid = subjects[i]->MeasuredPid();
    figures.push_back(summarise(subjects[i]->Name(), mib, runs[i], pid.has_value()));
    if (pid) {
      if (auto peak = PeakKiB(*pid)) figures.back().peakRssKiB = double(*peak);
    }
  }
  return figures;
}

}  // namespace

errs::Result<std::vector<ThroughputFigures>> MeasureThroughput(
    const Stage& stage, const std::vector<Subject*>& subjects, double mib, int rounds) {
  const auto bytes = static_cast<std::uint64_t>(mib * (1 << 20));
  // Generous: a slow machine may manage a few MiB per second.
  const auto limit = 30s + std::chrono::seconds(bytes >> 19);
  return measure(stage, subjects, "tput", stage.GeneratorCommand(bytes), mib, limit, rounds);
}

errs::Result<std::vector<ThroughputFigures>> MeasurePaced(const Stage& stage,
                                                          const std::vector<Subject*>& subjects,
                                                          int lines, int rounds) {
  // About 75 bytes a line; a line takes 5 ms and a start of sleep, even on a slow machine 50.
  const double mib = double(lines) * 75 / (1 << 20);
  const auto limit = 30s + std::chrono::seconds(lines / 20);
  return measure(stage, subjects, "paced", stage.PacedCommand(lines), mib, limit, rounds);
}

}  // namespace bench
