// What the kernel shows of a running process: resident memory, threads, open descriptors, and
// its child processes with the zombies among them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace soak {

// The fields of one /proc/PID/stat line that the soak needs.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, Z, ...
  pid_t ppid = 0;
};

// Parses a /proc/PID/stat line. The command name sits in parentheses and may itself hold spaces
// and parentheses, so the fields after it are found from the last ')'.
std::optional<ProcStat> ParseStat(std::string_view line);

// The value in kB of a "Name:   123 kB" line of /proc/PID/status, or of a plain count such as
// "Threads:  7".
std::optional<long> StatusField(std::string_view status, std::string_view name);

struct ProcessUsage {
  long rssKiB = 0;
  int threads = 0;
  int fds = 0;
  int children = 0;  // processes whose parent is the sampled one
  int zombies = 0;   // those of them that have ended and were not waited for
  std::vector<pid_t> childPids;
};

// Samples the process now; fails when it is gone.
errs::Result<ProcessUsage> SampleProcess(pid_t pid);

}  // namespace soak
