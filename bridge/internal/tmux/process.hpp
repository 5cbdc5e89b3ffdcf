// Running programs found on the search path with fixed argument lists, never through a shell.
// Every child inherits the bridge's working directory and (unless told otherwise) environment,
// reads standard input from /dev/null (unless it runs on a terminal) and gets no descriptor of the
// bridge beyond 0, 1 and 2. The program is looked up on the bridge's own PATH.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "tmux/child.hpp"

namespace tmux {

struct SpawnOptions {
  // Descriptors that become the child's standard output and error; -1 sends them to /dev/null.
  int stdoutFd = -1;
  int stderrFd = -1;
  // When not empty, the child starts a session of its own and opens this terminal (e.g.
  // "/dev/pts/3") as its standard input, output and error, which makes it the child's
  // controlling terminal; stdoutFd and stderrFd are then not used.
  std::string terminal;
  // The child's whole environment as NAME=VALUE entries; nullopt inherits the bridge's.
  std::optional<std::vector<std::string>> environment;
};

// Starts argv[0], looked up on PATH at this very start, with argv as its arguments. Fails with
// "fork/exec NAME: reason", or with exec: "NAME": executable file not found in $PATH.
errs::Result<Child> Spawn(std::span<const std::string> argv, const SpawnOptions& options = {});

// How long a command run by Run or Output may take.
inline constexpr std::chrono::milliseconds CommandLimit{10'000};

// Runs the program with standard output to /dev/null and waits for it for at most `limit`.
// Success means exit status 0; otherwise "exit status N", "signal: killed" or the start failure.
// A program still running at the limit is killed and reaped, with a log line, and the error
// reads "timed out after N s".
errs::Error Run(std::span<const std::string> argv, std::chrono::milliseconds limit = CommandLimit);

// Like Run, but returns everything the program wrote to standard output.
errs::Result<std::string> Output(std::span<const std::string> argv,
                                 std::chrono::milliseconds limit = CommandLimit);

}  // namespace tmux
