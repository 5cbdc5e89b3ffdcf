// What a soak run recorded, and the judgement of it: flat memory, constant descriptors, threads
// and children, no zombie, steady output, and every session still answering at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// One look at the bridge.
struct Sample {
  double elapsed = 0;  // seconds since the first sample
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
  int children = 0;
  int zombies = 0;
  std::vector<uint64_t> bytes;  // output bytes received so far, per session
};

struct Record {
  std::vector<std::string> names;  // the bare session names
  double warmupSeconds = 0;        // the memory baseline is the first sample from then on
  std::vector<Sample> samples;
  std::vector<bool> answered;         // per session: its marker came back through the bridge
  std::vector<bool> exists;           // per session: tmux still has it at the end
  std::size_t connections = 0;        // connections the relay accepted during the run
  std::optional<int> exitStatus;      // the bridge's exit status after the shutdown order
  std::vector<std::string> logLines;  // the bridge's log lines up to the end of the run
  std::string aborted;                // why the run stopped early; empty when it ran its course
};

struct Check {
  std::string name;
  bool pass = false;
  std::string detail;
};

struct Verdict {
  std::optional<std::size_t> baseline;  // index of the warm-up sample
  long rssWarm = 0;
  long rssEnd = 0;
  long rssMax = 0;  // highest from the baseline on
  long rssTolerance = 0;
  std::vector<Check> checks;

  bool Passed() const;
};

// The RSS an end value may reach above the baseline: 10% of it, at least 1 MiB.
long RssToleranceKiB(long baselineKiB);

Verdict Judge(const Record& r);

}  // namespace soak
