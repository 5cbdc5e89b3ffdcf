// Child processes for the command-line tests: output read through pipes, bounded waits.
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/process/spawn.hpp"

// Runs a child with its standard output and error on two pipes and collects both without blocking
// past a deadline. The constructor spawns the child; WaitForOutput and Wait call pump in a loop,
// which appends what has arrived to out_ and err_. A descriptor of -1 marks a stream as finished,
// and reaped_ records that the pid has been collected and must not be signalled or waited for
// again. The functions at the end build environments for such children.
extern char** environ;

namespace clitest {
namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 makes a second call harmless and lets poll skip the entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       bool brokenStdout) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    startError_ = std::strerror(errno);
    return;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    startError_ = std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  // Closed before the child starts, so even its first write meets a pipe without a reader.
  if (brokenStdout) closeFd(outPipe[0]);

  support::SpawnOptions options;  // standard input from /dev/null
  options.out = support::Stdio::Fd(outPipe[1]);
  options.err = support::Stdio::Fd(errPipe[1]);
  options.searchPath = true;  // a bare program name is looked up on this process's PATH
  // The parent drops its write ends right after the spawn, also when it failed. With one still
  // open here, read would never report the end of the stream.
  auto pid = support::Spawn(argv, env, options);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!pid) {
    startError_ = pid.error().Text();
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return;
  }
  pid_ = *pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) killAndReap();
  closeFd(outFd_);
  closeFd(errFd_);
}

void Subprocess::killAndReap() {
  support::KillAndReap(pid_);
  reaped_ = true;
}

// A hang-up also sets revents, so read then returns 0 and the stream is closed. An interrupted
// read leaves it open for the next call. At most 4096 bytes per stream are taken, which is why
// callers loop.
bool Subprocess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
  int* owned[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(*owned[i]);
    }
  }
  return true;
}

// Searches everything read so far, so text that arrived earlier succeeds at once. Standard error
// is drained as well, or a child that fills that pipe would stall.
bool Subprocess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !streamsOpen()) return false;
    pump(left);
  }
  return true;
}

Outcome Subprocess::Wait(std::chrono::milliseconds timeout) {
  Outcome result;
  // A child that never started gives its start error as err and keeps exitStatus at -1.
  if (pid_ <= 0) {
    result.err = startError_;
    return result;
  }
  auto deadline = Clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };

  while (streamsOpen() && left().count() > 0) pump(left());

  // Streams are closed (or time is up); give the child the rest of the time to exit.
  int status = 0;
  while (!reaped_) {
    // waitpid has no time-out, so it is polled every 10 ms. It is tried before the clock is
    // checked, so a child that has already exited isn't reported as timed out.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (left().count() <= 0) {
      result.timedOut = true;
      killAndReap();
      break;
    }
    ::usleep(10'000);
  }
  // Take whatever is still buffered in the pipes without waiting for more.
  while (streamsOpen() && pump(std::chrono::milliseconds(0))) {
  }

  result.out = out_;
  result.err = err_;
  // After a kill, status is still 0 and would read as a normal exit with 0.
  if (!result.timedOut) {
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::chrono::milliseconds timeout) {
  Subprocess child(argv, env);
  return child.Wait(timeout);
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view name,
                                 const char* value) {
  // The "=" keeps other names with the same beginning: removing PATH leaves PATH_X alone.
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value != nullptr) env.push_back(prefix + value);
  return env;
}

}  // namespace clitest
