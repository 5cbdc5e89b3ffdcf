// Runs a program as a child for a test: captured stdout and stderr, bounded waits, and the child
// killed by its pid if it outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace clitest {

// How a finished (or abandoned) child ended and what it wrote.
struct Outcome {
  std::string out;
  std::string err;
  int exitStatus = -1;  // the exit status, or -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  bool timedOut = false;
};

class Subprocess {
 public:
  // Starts argv[0] (a path, or a name looked up on this process's PATH) with exactly `env` as its
  // environment and standard input from /dev/null. With `brokenStdout` its standard output is a
  // pipe whose reading end is already closed. On failure pid() is -1 and startError() says why.
  Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             bool brokenStdout = false);
  ~Subprocess();

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& startError() const { return startError_; }

  // Reads output until standard output contains `text` or the time is up; true if it appeared.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // Reads both streams to their end and reaps the child. Past the time-out the child is killed.
  Outcome Wait(std::chrono::milliseconds timeout);

  // Output read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads once from each stream with data within `timeout`; false when none had any.
  bool pump(std::chrono::milliseconds timeout);
  bool streamsOpen() const { return outFd_ >= 0 || errFd_ >= 0; }
  void killAndReap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::string startError_;
};

// Runs a program to its end with a time-out.
Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// This process's environment with `name` removed and, unless `value` is null, set to `value`.
std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view name,
                                 const char* value);

// This process's environment.
std::vector<std::string> CurrentEnv();

}  // namespace clitest
