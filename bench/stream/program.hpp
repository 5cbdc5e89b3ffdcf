// A program the benchmark runs (the bridge, the encode benchmark) as its child: started with a
// given environment and its output in a log file, stopped (SIGTERM, then SIGKILL) and reaped by
// its pid when it goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace bench {

class Program {
 public:
  Program() = default;
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts argv[0] (a path) with exactly env, standard input from /dev/null, and standard output
  // and error appended to logFile.
  errs::Error Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& logFile);

  pid_t Pid() const { return pid_; }
  // Whether it has not ended yet (it is reaped if it has).
  bool Running();
  // SIGTERM, up to 5 seconds for it to end, then SIGKILL; always reaped.
  void Stop();

 private:
  pid_t pid_ = -1;
};

// This process's environment with name set to value (or removed when value is null).
std::vector<std::string> EnvWith(std::vector<std::string> env, const std::string& name,
                                 const char* value);
std::vector<std::string> CurrentEnv();

}  // namespace bench
