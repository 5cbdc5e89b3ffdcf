// Idle fake bridges held in a child process of their own, one per node: a process may hold fewer
// descriptors than three nodes' worth of bridges (the hard limit here is 20,000). The child is
// this program run as `bench_cluster --hold-fleet PORT TOKEN_FILE`; it dials the relay
// benchmark's fleet and prints its tally once a second, and ends on SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "stream/program.hpp"

namespace clusterbench {

struct HeldTally {
  std::size_t up = 0, dialing = 0, gaveUp = 0, ended = 0;
  std::optional<double> settledSeconds;
};

class FleetHolder {
 public:
  // Writes the tokens to dir and starts the child, which dials 127.0.0.1:port at once.
  errs::Error Start(std::uint16_t port, const std::vector<std::string>& tokens,
                    const std::string& dir, const std::string& name);
  // The child's latest tally; nothing before its first.
  std::optional<HeldTally> Tally() const;
  pid_t Pid() const { return process_.Pid(); }
  void Stop() { process_.Stop(); }

 private:
  bench::Program process_;
  std::string logFile_;
};

// The child's side: holds the fleet until SIGTERM. Returns the exit status.
int HoldFleet(const std::string& port, const std::string& tokenFile);

}  // namespace clusterbench
