// Starting, watching and stopping a child program.
#include "program.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/process/spawn.hpp"

extern char** environ;

namespace bench {

// Overwrites pid_, so call it only when no earlier child is still running: that child's pid would
// be lost and Stop could no longer reach it.
errs::Error Program::Start(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& logFile) {
  support::SpawnOptions options;  // standard input from /dev/null
  options.out = support::Stdio::AppendTo(logFile);
  options.err = support::Stdio::SameAsOutput();
  auto pid = support::Spawn(argv, env, options);
  if (!pid) {
    pid_ = -1;
    if (argv.empty()) return pid.error();
    return errs::Error::Wrap("cannot start " + argv[0], pid.error());
  }
  pid_ = *pid;
  return {};
}

bool Program::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. Any other result means it was reaped just now or
  // cannot be waited for; pid_ is then cleared so that no later signal goes to a reused pid.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

// Does nothing without a child, so calling it again, or from the destructor after an explicit
// stop, is harmless.
void Program::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Running() has already reaped the child and cleared pid_ when it returns false.
    if (!Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  support::KillAndReap(pid_);
  pid_ = -1;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvWith(std::vector<std::string> env, const std::string& name,
                                 const char* value) {
  const std::string prefix = name + "=";
  // The '=' in the prefix keeps longer names apart: setting PATH leaves PATHEXT alone.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value != nullptr) env.push_back(prefix + value);
  return env;
}

}  // namespace bench
