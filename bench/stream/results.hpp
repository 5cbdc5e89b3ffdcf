// The figures the benchmark measures, and the targets they are held against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats.hpp"

namespace bench {

// One subject's throughput: the median of its runs (by wall time), with that run's counts.
struct ThroughputFigures {
  std::string subject;
  int runs = 0;
  double paneMiB = 0;         // what the session's program wrote
  double seconds = 0;         // keystroke to end marker
  double slowestSeconds = 0;  // over all runs
  double fastestSeconds = 0;
  std::uint64_t chunks = 0;            // reads of the terminal, or output messages
  double terminalMiB = 0;              // what the tmux client drew (after decoding)
  double wireMiB = 0;                  // WebSocket message payloads; the floor has none
  std::optional<double> subjectCpuMs;  // the bridge process, or the floor's reading thread
  std::optional<double> tmuxCpuMs;     // the tmux server during the same run
  int markerLost = 0;                  // runs where the end marker's first drawing never arrived
  std::optional<double> peakRssKiB;    // the bridge process's peak resident memory after the runs
  // The bridge process during the median run: its read system calls (each successful read of a
  // terminal is one chunk; the rest found nothing, or read something else), and the times its
  // threads were put on a CPU.
  std::optional<std::uint64_t> readCalls;
  std::optional<std::uint64_t> cpuSlices;

  double MiBPerSecond() const { return seconds > 0 ? paneMiB / seconds : 0; }
};

struct EchoFigures {
  std::string subject;
  Spread ms;  // keystroke to its echo, milliseconds
};

struct MemoryFigures {
  int sessions = 0;
  double rss1KiB = 0;        // the bridge idle with one session attached
  double rss1AnonKiB = 0;    // of which anonymous (heap, stacks)
  double rss1FileKiB = 0;    // of which file-backed (the program and its libraries)
  double rssAllKiB = 0;      // with all sessions attached
  double perExtraKiB = 0;    // (rssAll - rss1) / (sessions - 1)
  int clients = 0;           // tmux clients the bridge runs
  double clientsRssKiB = 0;  // their resident memory together
  double idleSeconds = 0;
  double idleCpuMs = 0;  // the bridge's CPU over the idle time
  // Over the same time: the tmux commands the bridge ran and waited for (its session watch's
  // listings; 10 ms clock ticks), and the tmux server, answering them among other things.
  std::optional<double> idleCommandsCpuMs;
  std::optional<double> idleServerCpuMs;
  std::uint64_t idleChunks = 0;  // output messages during the idle time
  double IdleCpuMsPerMinute() const { return idleSeconds > 0 ? idleCpuMs * 60.0 / idleSeconds : 0; }
};

struct EncodeFigures {
  std::size_t chunkBytes = 0;
  double nsPerChunk = 0;
  double gibPerSecond = 0;
  double allocsPerChunk = 0;
};

struct Results {
  std::vector<ThroughputFigures> throughput;  // the floor first when measured
  std::vector<ThroughputFigures> paced;       // likewise
  int pacedLines = 0;                         // per paced run
  std::vector<EchoFigures> echo;              // likewise
  std::optional<MemoryFigures> memory;
  std::optional<EncodeFigures> encode;
};

// One target: a measured value against its limit.
struct Verdict {
  std::string name;
  double value = 0;
  double limit = 0;
  bool atLeast = false;  // the value must reach the limit (else stay at or under it)
  std::string unit;
  bool Pass() const { return atLeast ? value >= limit : value <= limit; }
};

// Every target that the measured figures allow to judge, in report order.
std::vector<Verdict> Verdicts(const Results& r);

}  // namespace bench
