// Waiting for, signalling and reaping a child process.
#include "tmux/child.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "errs/errno_error.hpp"
#include "sys/unique_fd.hpp"

namespace tmux {
namespace {

// The signal's description in lower case, e.g. "killed" or "segmentation fault". Only the first
// letter is lowered, so abbreviations such as "CPU time limit exceeded" keep their capitals.
std::string signalName(int sig) {
  // sigdescr_np, unlike strsignal, never writes to a shared buffer, so it is safe on any thread.
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string name(descr);
  if (name.size() > 1 && !std::isupper(static_cast<unsigned char>(name[1]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return name;
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) Wait();
    pid_ = other.Release();
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) Wait();
}

errs::Error Child::Wait() {
  if (pid_ <= 0) return errs::Error::New("wait: no child process");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    pid_ = -1;
    return errs::ErrnoError("wait", err);
  }
  pid_ = -1;
  return WaitStatusError(status);
}

errs::Error Child::WaitFor(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return errs::Error::New("wait: no child process");
  // A descriptor for the process becomes readable when it ends, so poll waits for exactly that.
  // Called directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd) return errs::ErrnoError("pidfd_open", errno);
  pollfd p{pidfd.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (n > 0) return Wait();
    if (n < 0 && errno != EINTR) return errs::ErrnoError("poll", errno);
    if (n == 0) break;
  }
  ::kill(pid_, SIGKILL);
  Wait();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return errs::Error::New("timed out after " + std::to_string(seconds) + " s");
}

bool Child::TryWait() {
  if (pid_ <= 0) return true;
  pid_t got;
  do {
    got = ::waitpid(pid_, nullptr, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  pid_ = -1;
  return true;
}

errs::Error Child::Signal(int sig) const {
  if (pid_ <= 0) return {};
  if (::kill(pid_, sig) != 0) return errs::ErrnoError("kill", errno);
  return {};
}

errs::Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errs::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return errs::Error::New(std::move(text));
  }
  return errs::Error::New("unexpected wait status " + std::to_string(status));
}

}  // namespace tmux
