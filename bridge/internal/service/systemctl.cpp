// Running systemctl as a child with a time limit.
#include "service/systemctl.hpp"

#include <unistd.h>

#include "tmux/process.hpp"

namespace service {

errs::Error Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command;
  // The joined text only labels errors. Spawn gets `argv` itself, so an argument with a space in
  // it stays one argument.
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;

  tmux::SpawnOptions options;
  options.stdoutFd = STDOUT_FILENO;
  options.stderrFd = STDERR_FILENO;
  auto child = tmux::Spawn(argv, options);
  if (!child) return errs::Error::Wrap(command, child.error());
  // A command that overruns has been killed and reaped by the time WaitFor returns.
  if (auto err = child->WaitFor(SystemctlLimit)) return errs::Error::Wrap(command, err);
  return {};
}

}  // namespace service
