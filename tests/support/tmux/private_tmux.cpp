// A private tmux server for tests.
#include "support/tmux/private_tmux.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tmux/process.hpp"

namespace support {
namespace {

// A server started by the fixture reads no configuration file, so a developer's ~/.tmux.conf
// cannot change what the tests see.
std::vector<std::string> withTmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-f", "/dev/null"});
  return args;
}

}  // namespace

PrivateTmux::PrivateTmux()
    : tmpdir_("TMUX_TMPDIR", dir_.Path()),
      tmux_("TMUX", std::nullopt),
      shell_("SHELL", "/bin/sh") {}

PrivateTmux::~PrivateTmux() {
  // Fails harmlessly when no server was ever started.
  Tmux({"kill-server"});
  // The folder goes with dir_, after the variables are restored.
}

errs::Error PrivateTmux::Tmux(std::vector<std::string> args) const {
  return tmux::Run(withTmux(std::move(args)));
}

errs::Result<std::string> PrivateTmux::TmuxOutput(std::vector<std::string> args) const {
  return tmux::Output(withTmux(std::move(args)));
}

errs::Error PrivateTmux::StartServer() const {
  return Tmux({"start-server", ";", "set-option", "-g", "exit-empty", "off"});
}

std::string PrivateTmux::SocketPath() const {
  // tmux's own rule: TMUX_TMPDIR, a folder per user, the socket "default".
  return Dir() + "/tmux-" + std::to_string(::getuid()) + "/default";
}

errs::Error PrivateTmux::NewSession(std::string_view name) const {
  return Tmux({"new-session", "-d", "-s", std::string(name)});
}

bool PrivateTmux::HasSession(std::string_view name) const {
  // Compared as text: a target, even "=NAME", is split at ':' and '.' and may reach another
  // session.
  auto names = SessionNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> PrivateTmux::SessionNames() const {
  std::vector<std::string> names;
  auto out = TmuxOutput({"list-sessions", "-F", "#{session_name}"});
  if (!out) return names;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    names.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return names;
}

}  // namespace support
