// Starting, watching and ending the program under test.
#include "bridge_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "support/process/spawn.hpp"

// Runs one child process and remembers how it ended. Start stores the pid, Running polls it
// without blocking and reaps it through record(), and WaitExit repeats that poll until the child
// ends or time is up. Once exit_ is set the pid is no longer used, since the system may give the
// number to another process.
extern char** environ;

namespace soak {
namespace {

// The "=" in each name makes this a match on the whole variable name, not on a mere beginning.
bool isProxyVariable(std::string_view entry) {
  for (std::string_view name : {"http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=",
                                "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0 && !exit_) support::KillAndReap(pid_);
}

errs::Error BridgeProcess::Start(const std::vector<std::string>& argv, const std::string& outFile,
                                 const std::string& errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The relay is on loopback, which is never proxied, but a proxy must not even be in reach.
    if (!isProxyVariable(*e)) env.emplace_back(*e);
  }

  support::SpawnOptions options;  // standard input from /dev/null
  options.out = support::Stdio::AppendTo(outFile);
  options.err = support::Stdio::AppendTo(errFile);
  auto pid = support::Spawn(argv, env, options);
  if (!pid) {
    // With an empty argv there is no argv[0] to name in the message.
    if (argv.empty()) return pid.error();
    return errs::Error::Wrap("cannot start " + argv[0], pid.error());
  }
  pid_ = *pid;
  return {};
}

void BridgeProcess::record(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) info.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) info.signal = WTERMSIG(status);
  exit_ = info;
}

bool BridgeProcess::Running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  pid_t got;
  // waitpid gives 0 while the child runs; a call broken off by a signal is repeated.
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid_) {
    record(status);
    return false;
  }
  return true;
}

std::optional<ExitInfo> BridgeProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // Checked after Running(), so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_;
}

}  // namespace soak
