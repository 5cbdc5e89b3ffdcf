// A started child process, owned like a thread: move-only, and reaped before its owner goes away
// unless it was explicitly released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <utility>

#include "errs/errs.hpp"

namespace tmux {

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.Release()) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for a child that was neither waited for nor released, so none is left a zombie.
  ~Child();

  pid_t Pid() const noexcept { return pid_; }
  explicit operator bool() const noexcept { return pid_ > 0; }

  // Waits for the child to end, with no time limit. Success for exit status 0; otherwise
  // "exit status N" or "signal: killed" style text. The child is forgotten afterwards.
  errs::Error Wait();

  // Like Wait, for at most `limit`; a child still running then is killed (SIGKILL) and reaped,
  // and the error says "timed out after N s".
  errs::Error WaitFor(std::chrono::milliseconds limit);

  // Collects the exit status if the child has ended, without waiting; true when it is reaped
  // (now or before), after which the child is forgotten.
  bool TryWait();

  // Sends sig to the child process only (not its group). Does nothing once it was waited for or
  // released, so a recycled process id is never hit.
  errs::Error Signal(int sig) const;

  // Gives up ownership without waiting; whoever takes the id must reap it.
  pid_t Release() noexcept { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
};

// The error for a status from waitpid: empty for exit status 0, "exit status N" for another exit
// status, "signal: NAME" for a death by signal.
errs::Error WaitStatusError(int status);

}  // namespace tmux
