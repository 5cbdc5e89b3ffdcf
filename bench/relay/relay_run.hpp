// The real vellicor-relay as this benchmark's child: serving plain HTTP on 127.0.0.1 with a
// port of its choosing (read from its "Listening on" line), its log in a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "stream/program.hpp"

namespace relaybench {

class RelayRun {
 public:
  // Starts `program -data dataDir -listen 127.0.0.1:0 [options...] serve` and waits (at most
  // 20 s) for it to listen.
  errs::Error Start(const std::string& program, const std::string& dataDir,
                    const std::string& logFile, const std::vector<std::string>& options = {});

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  bool Running() { return process_.Running(); }
  // SIGTERM, then SIGKILL after 5 s; reaped.
  void Stop() { process_.Stop(); }
  // SIGKILL at once, as a crash; reaped.
  void Kill();

  // The last lines of its log, for a report of what went wrong.
  std::string LogTail(std::size_t bytes = 3000) const;
  // How many times its log holds text.
  std::size_t LogCount(std::string_view text) const;

 private:
  bench::Program process_;
  std::string logFile_;
  std::uint16_t port_ = 0;
};

}  // namespace relaybench
