// An attached terminal as the client keeps it: the tmux client's pseudo-terminal, for keystrokes
// and sizes, and the stream that reads what it draws.
#pragma once

#include <memory>

#include "relay/pty_stream.hpp"
#include "tmux/pty.hpp"

namespace relay {

struct Terminal {
  const std::shared_ptr<tmux::PTY> pty;
  const std::shared_ptr<PtyStream> output;

  // Never waits; the tmux session stays.
  void Close() const {
    pty->Close();
    output->Stop();
  }
};

}  // namespace relay
