// The targets: the bridge beside the floor, its CPU beside tmux's, its memory, its encoder.
#include <optional>
#include <string_view>

#include "results.hpp"

namespace bench {
namespace {

constexpr double kThroughputRatio = 0.95;
constexpr double kCpuShareOfTmux = 0.15;
// Per MiB of what the session's program wrote, not per chunk: the bridge lets bursts gather into
// larger reads, so a chunk is no fixed amount of work.
constexpr double kMsPerPaneMiB = 2.5;
constexpr double kEchoExtraMs = 0.5;
constexpr double kIdleRssKiB = 5 * 1024;
constexpr double kPerSessionKiB = 32;
// The bridge's own CPU idle with 100 sessions attached, its session watch included: it lists
// tmux's sessions once a second, and each round (a tmux command started, its answer read and
// compared) costs the bridge 0.3-0.45 ms, 18-27 ms a minute on a loaded 15-CPU machine, against
// 0.5 ms a minute for all else (measured without the watch). So: the 5 ms a minute
// held to before the watch, plus 0.6 ms for each of the 60 rounds a minute. What the listings cost
// tmux (the commands and the server answering them, several times the bridge's share) is reported
// beside it and by bench/session_watch.sh, and not judged here.
constexpr double kIdleCpuMsPerMinute = 5 + 60 * 0.6;
constexpr double kEncodeGiBs = 1.5;

// The pointer leads into r.throughput, so it holds only while that vector stays unchanged.
const ThroughputFigures* subjectOf(const Results& r, std::string_view name) {
  for (const auto& t : r.throughput) {
    if (t.subject == name) return &t;
  }
  return nullptr;
}

std::optional<double> msPerPaneMiB(const ThroughputFigures& t) {
  if (!t.subjectCpuMs || t.paneMiB <= 0) return std::nullopt;
  return *t.subjectCpuMs / t.paneMiB;
}

}  // namespace

std::vector<Verdict> Verdicts(const Results& r) {
  std::vector<Verdict> v;
  const ThroughputFigures* floor = subjectOf(r, "floor");
  // The least any bridge that puts each chunk on the network spends on it.
  const ThroughputFigures* floorSend = subjectOf(r, "floor+send");
  const std::optional<double> referenceMs =
      floorSend != nullptr ? msPerPaneMiB(*floorSend) : std::nullopt;
  for (const auto& t : r.throughput) {
    // The floor and its references are what the bridge is held to, not held to anything.
    if (t.subject.starts_with("floor")) continue;
    if (floor != nullptr && floor->MiBPerSecond() > 0) {
      v.push_back({"throughput " + t.subject + " / floor", t.MiBPerSecond() / floor->MiBPerSecond(),
                   kThroughputRatio, true, "x"});
    }
    if (t.subjectCpuMs && t.tmuxCpuMs && *t.tmuxCpuMs > 0) {
      v.push_back({"CPU " + t.subject + " / tmux server", *t.subjectCpuMs / *t.tmuxCpuMs,
                   kCpuShareOfTmux, false, "x"});
    }
    if (auto ms = msPerPaneMiB(t)) {
      v.push_back({"CPU per pane MiB " + t.subject, *ms, kMsPerPaneMiB, false, "ms"});
      if (referenceMs) {
        v.push_back({"CPU per pane MiB " + t.subject + " / floor+send", *ms / *referenceMs, 1.0,
                     false, "x"});
      }
    }
  }

  const EchoFigures* echoFloor = nullptr;
  for (const auto& e : r.echo) {
    if (e.subject == "floor") echoFloor = &e;
  }
  if (echoFloor != nullptr) {
    for (const auto& e : r.echo) {
      if (&e == echoFloor) continue;
      v.push_back({"echo p99 " + e.subject + " - floor p99", e.ms.p99 - echoFloor->ms.p99,
                   kEchoExtraMs, false, "ms"});
    }
  }

  if (r.memory) {
    const MemoryFigures& m = *r.memory;
    v.push_back({"idle RSS, one session", m.rss1KiB, kIdleRssKiB, false, "KiB"});
    if (m.sessions > 1) {
      v.push_back({"RSS per extra session", m.perExtraKiB, kPerSessionKiB, false, "KiB"});
    }
    if (m.idleSeconds > 0) {
      v.push_back({"idle CPU, " + std::to_string(m.sessions) + " sessions", m.IdleCpuMsPerMinute(),
                   kIdleCpuMsPerMinute, false, "ms/min"});
    }
  }

  if (r.encode) {
    v.push_back({"encode speed", r.encode->gibPerSecond, kEncodeGiBs, true, "GiB/s"});
    v.push_back({"encode allocations per chunk", r.encode->allocsPerChunk, 0, false, ""});
  }
  return v;
}

}  // namespace bench
