// posix_spawn with file actions for the standard streams and a reset signal state; SIGKILL and
// an interruption-proof waitpid.
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace support {
namespace {

errs::Error systemError(int code) {
  return errs::Error::FromCode(std::error_code(code, std::generic_category()));
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Empty signal mask and every signal's default action, whatever this process did with its own.
class OrdinarySignals {
 public:
  OrdinarySignals() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~OrdinarySignals() { posix_spawnattr_destroy(&attr_); }
  OrdinarySignals(const OrdinarySignals&) = delete;
  OrdinarySignals& operator=(const OrdinarySignals&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The file action that makes the child's descriptor `target` (0, 1 or 2) what `s` says.
errs::Error addStream(FileActions& actions, const Stdio& s, int target) {
  int rc = 0;
  switch (s.kind) {
    case Stdio::Kind::Null:
      rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Kind::Fd:
      rc = posix_spawn_file_actions_adddup2(actions.get(), s.fd, target);
      break;
    case Stdio::Kind::AppendTo:
      rc = posix_spawn_file_actions_addopen(actions.get(), target, s.path.c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND, 0600);
      break;
    case Stdio::Kind::WriteTo:
      rc = posix_spawn_file_actions_addopen(actions.get(), target, s.path.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdio::Kind::SameAsOutput:
      if (target != 2) return errs::Error::New("only standard error can share standard output");
      rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
      break;
  }
  return rc == 0 ? errs::Error() : systemError(rc);
}

}  // namespace

errs::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const SpawnOptions& options) {
  if (argv.empty()) return errs::Error::New("no program to start");
  FileActions actions;
  if (auto err = addStream(actions, options.in, 0)) return err;
  if (auto err = addStream(actions, options.out, 1)) return err;
  if (auto err = addStream(actions, options.err, 2)) return err;
  // Nothing else of this process's (sockets, other children's pipes, terminals) goes along, even
  // descriptors another thread opens without close-on-exec meanwhile.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  OrdinarySignals attr;

  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);
  const bool bareName = argv[0].find('/') == std::string::npos;
  auto spawn = options.searchPath && bareName ? posix_spawnp : posix_spawn;
  pid_t pid = -1;
  int rc = spawn(&pid, cArgv[0], actions.get(), attr.get(), cArgv.data(), cEnv.data());
  if (rc != 0) return systemError(rc);
  return pid;
}

errs::Result<int> KillAndReap(pid_t pid) {
  // kill(0) and kill(-1) would reach far more than one child.
  if (pid <= 0) return errs::Error::New("no child process to end");
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError(errno);
  }
  return status;
}

}  // namespace support
