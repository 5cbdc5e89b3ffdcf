// Starting child processes with posix_spawnp, waiting for them and collecting their output.
//
// posix_spawn rather than fork: the bridge runs several threads, and after fork only async-signal-
// safe calls are allowed in the child, which is easy to break (a malloc or a lock held by another
// thread at the moment of the fork deadlocks the child). posix_spawn does the whole set-up inside
// the C library, with no user code between the clone and the exec, and is safe in a multithreaded
// process.
#include "tmux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "errs/errno_error.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "sys/unique_fd.hpp"
#include "tmux/look_path.hpp"

extern char** environ;

namespace tmux {
namespace {

// posix_spawn_file_actions_t, destroyed on every path.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Collects the first failure; the later steps are then skipped.
  void Open(int fd, const char* path, int flags) {
    if (err_ == 0) err_ = ::posix_spawn_file_actions_addopen(&fa_, fd, path, flags, 0);
  }
  void Dup2(int fd, int newFd) {
    if (err_ == 0) err_ = ::posix_spawn_file_actions_adddup2(&fa_, fd, newFd);
  }
  void CloseFrom(int lowFd) {
    if (err_ == 0) err_ = ::posix_spawn_file_actions_addclosefrom_np(&fa_, lowFd);
  }

  int Failure() const { return ok_ ? err_ : ENOMEM; }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
  int err_ = 0;
};

// posix_spawnattr_t, destroyed on every path.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // The child starts with no signal blocked and every signal at its default action, whatever
  // the bridge's threads block or ignore (an ignored SIGPIPE, for one, would otherwise carry
  // over through exec).
  int Setup(bool newSession) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    if (int err = ::posix_spawnattr_setsigmask(&attr_, &none); err != 0) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attr_, &all); err != 0) return err;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// The child's standard streams; everything else, including descriptors that other threads open
// without O_CLOEXEC at this moment, is closed before the exec.
void planStdio(FileActions& fa, const SpawnOptions& options) {
  if (!options.terminal.empty()) {
    // Opened after the new session is made, so the terminal becomes the controlling one.
    fa.Open(STDIN_FILENO, options.terminal.c_str(), O_RDWR);
    fa.Dup2(STDIN_FILENO, STDOUT_FILENO);
    fa.Dup2(STDIN_FILENO, STDERR_FILENO);
  } else {
    // Standard output and error first: a given descriptor might itself be 0, 1 or 2 when the
    // bridge was started with those closed, and must be copied before they are replaced.
    for (auto [from, to] :
         {std::pair{options.stdoutFd, STDOUT_FILENO}, std::pair{options.stderrFd, STDERR_FILENO}}) {
      if (from >= 0) {
        fa.Dup2(from, to);
      } else {
        fa.Open(to, "/dev/null", O_WRONLY);
      }
    }
    fa.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  fa.CloseFrom(STDERR_FILENO + 1);
}

// The null-terminated array of C strings that exec takes; it points into strings.
std::vector<char*> cStrings(std::span<const std::string> strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool hasNul(std::span<const std::string> strings) {
  return std::any_of(strings.begin(), strings.end(),
                     [](const std::string& s) { return s.find('\0') != std::string::npos; });
}

using Clock = std::chrono::steady_clock;

// Reads fd until end of file, or until the deadline: then "timed out" (the pipe may stay open
// after the program ended, held by a child of its own).
errs::Result<std::string> readAll(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errs::ErrnoError("poll output", errno);
    if (ready == 0) return errs::Error::New("timed out");
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return errs::ErrnoError("read output", errno);
    }
  }
}

std::string commandLine(std::span<const std::string> argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Waits for the child within what is left of the limit; one log line when it had to be killed.
errs::Error finish(Child& child, std::span<const std::string> argv, Clock::time_point deadline,
                   std::chrono::milliseconds limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  errs::Error err = child.WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (err && err.Text().starts_with("timed out")) {
    logging::Log("Killed " + logging::PeerText(commandLine(argv)) + ": no answer within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 "s");
    return errs::Error::New(
        "timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  }
  return err;
}

}  // namespace

errs::Result<Child> Spawn(std::span<const std::string> argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return errs::Error::New("exec: no command");
  const std::string& name = argv[0];
  // A C string ends at its first NUL: such an argument would reach the program cut short (a
  // target "=tmb-a\0z" would name tmb-a), so it is refused instead.
  if (hasNul(argv) || (options.environment && hasNul(*options.environment))) {
    return errs::ErrnoError("fork/exec " + name, EINVAL);
  }

  FileActions fa;
  planStdio(fa, options);
  if (int err = fa.Failure(); err != 0) return errs::ErrnoError("fork/exec " + name, err);
  SpawnAttr attr;
  if (int err = attr.Setup(!options.terminal.empty()); err != 0) {
    return errs::ErrnoError("fork/exec " + name, err);
  }

  std::vector<char*> args = cStrings(argv);
  std::vector<char*> env;
  if (options.environment) env = cStrings(*options.environment);

  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, name.c_str(), fa.get(), attr.get(), args.data(),
                           options.environment ? env.data() : environ);
  if (err == ENOENT && name.find('/') == std::string::npos) return NotFoundError(name);
  if (err != 0) return errs::ErrnoError("fork/exec " + name, err);
  return Child(pid);
}

errs::Error Run(std::span<const std::string> argv, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto child = Spawn(argv);
  if (!child) return child.error();
  return finish(*child, argv, deadline, limit);
}

errs::Result<std::string> Output(std::span<const std::string> argv,
                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::ErrnoError("pipe", errno);
  sys::UniqueFd readEnd(fds[0]);
  sys::UniqueFd writeEnd(fds[1]);

  SpawnOptions options;
  options.stdoutFd = writeEnd.get();
  auto child = Spawn(argv, options);
  // The bridge's copy of the write end must go, or the read below would never see end of file.
  writeEnd.reset();
  if (!child) return child.error();

  auto out = readAll(readEnd.get(), deadline);
  // Closed before waiting, so a child still writing after a failed read gets SIGPIPE instead of
  // blocking forever on a full pipe.
  readEnd.reset();
  errs::Error exit = finish(*child, argv, deadline, limit);
  if (exit) return exit;
  if (!out) return out.error();
  return std::move(out).value();
}

}  // namespace tmux
