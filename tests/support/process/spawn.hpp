// Starting a child with posix_spawn (chosen standard streams, nothing else of this process's, the
// ordinary signal state) and ending one by its pid, for test helpers and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "errs/errs.hpp"

namespace support {

// Where one of a child's standard streams comes from or goes to.
struct Stdio {
  enum class Kind { Null, Fd, AppendTo, WriteTo, SameAsOutput };

  // /dev/null (read for standard input, written for output and error).
  static Stdio Null() { return {Kind::Null, -1, {}}; }
  // A copy of this process's descriptor fd (close-on-exec or not). It must not be one of 0-2
  // that an earlier stream of the child has already replaced.
  static Stdio Fd(int fd) { return {Kind::Fd, fd, {}}; }
  // The file at path, created with mode 0600 if missing, written at its end.
  static Stdio AppendTo(std::string path) { return {Kind::AppendTo, -1, std::move(path)}; }
  // The file at path, created with mode 0600 if missing, emptied first.
  static Stdio WriteTo(std::string path) { return {Kind::WriteTo, -1, std::move(path)}; }
  // Standard error only: the very file the child's standard output is.
  static Stdio SameAsOutput() { return {Kind::SameAsOutput, -1, {}}; }

  Kind kind = Kind::Null;
  int fd = -1;
  std::string path;
};

struct SpawnOptions {
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  // Whether a bare program name (argv[0] without a slash) is looked up on this process's PATH;
  // otherwise argv[0] is always taken as a path.
  bool searchPath = false;
};

// Starts argv with exactly env as its environment and the given standard streams. No other
// descriptor goes along, the signal mask is empty and every signal has its default action. The
// child's pid, or why it could not start (the system's reason alone, e.g. "No such file or
// directory").
errs::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const SpawnOptions& options);

// Sends SIGKILL to pid (that process only) and reaps it; its wait status.
errs::Result<int> KillAndReap(pid_t pid);

}  // namespace support
