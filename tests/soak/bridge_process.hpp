// The vellicor program under test, run as a child of the soak: its standard output and error go
// to files, it is watched and ended by its pid, and it is never left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace soak {

// How the child ended.
struct ExitInfo {
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, if one did
};

class BridgeProcess {
 public:
  BridgeProcess() = default;
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Starts argv with this process's environment minus the proxy variables, standard input from
  // /dev/null, standard output and error appended to the two files.
  errs::Error Start(const std::vector<std::string>& argv, const std::string& outFile,
                    const std::string& errFile);

  pid_t Pid() const { return pid_; }

  // Whether the child still runs; reaps it (and keeps how it ended) once it has ended.
  bool Running();

  // Waits up to `timeout` for the child to end; nullopt if it still runs.
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds timeout);

  // How it ended, once it has.
  const std::optional<ExitInfo>& Ended() const { return exit_; }

 private:
  void record(int status);

  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
};

}  // namespace soak
