// A tmux server of a test's own: a fresh temporary folder as TMUX_TMPDIR (so the server's socket
// lives there and no other tmux server is touched), TMUX unset and SHELL=/bin/sh (the shell of new
// sessions, so no login script of the machine runs in them), for the life of the object. The
// destructor kills that server, removes the folder and restores the variables.
//
// The variables are changed for the whole process (see ScopedEnv): every tmux started meanwhile,
// by the test or by the code under test, talks to the private server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"

namespace support {

class PrivateTmux {
 public:
  // Throws std::system_error when the temporary folder cannot be made (GoogleTest reports it);
  // without a folder of its own it would reach the machine's real tmux server.
  PrivateTmux();
  ~PrivateTmux();
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  // The temporary folder (TMUX_TMPDIR).
  const std::string& Dir() const { return dir_.Path(); }

  // Starts the server without any configuration file and keeps it running with no session, so
  // that tmux commands run later, by the code under test too, reach a server that no
  // ~/.tmux.conf has changed.
  errs::Error StartServer() const;

  // The server's socket, as tmux reports it (the first field of TMUX inside its sessions).
  std::string SocketPath() const;

  // Runs "tmux ARGS..." against the private server and waits for it.
  errs::Error Tmux(std::vector<std::string> args) const;
  // Same, returning its standard output.
  errs::Result<std::string> TmuxOutput(std::vector<std::string> args) const;

  // tmux new-session -d -s NAME: a detached session running tmux's default shell.
  errs::Error NewSession(std::string_view name) const;
  // Whether tmux has a session named exactly so.
  bool HasSession(std::string_view name) const;
  // The server's session names in tmux's order; empty when no server runs.
  std::vector<std::string> SessionNames() const;

 private:
  TempDir dir_;
  ScopedEnv tmpdir_;
  ScopedEnv tmux_;
  ScopedEnv shell_;
};

}  // namespace support
