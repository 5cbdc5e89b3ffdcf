// What the handlers of the relay's messages may ask of the connection's event loop. The handlers
// run on the orders of a pool of their own (see session_orders.hpp); each call posts its work to
// the loop and returns without waiting for it (AttachedTTY waits briefly for its answer). Work
// that arrives after the connection its message came on has ended is dropped there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/terminal.hpp"
#include "tmux/pty.hpp"

namespace relay {

class Loop {
 public:
  virtual ~Loop() = default;

  // Queues an encoded "session_list" message, replacing one still waiting.
  virtual void QueueSessionList(std::string msg) = 0;

  // Queues the "output" messages that replay a session's screen, replacing a replay of the same
  // session still waiting.
  virtual void QueueReplay(std::string name, std::vector<std::string> msgs) = 0;

  // Takes the session's newly attached client: queues the history captured before it, then
  // streams what it draws.
  virtual void AddTerminal(std::string name, std::unique_ptr<tmux::PTY> pty,
                           std::string history) = 0;

  // Runs fn with the session's terminal, if it has one.
  virtual void WithTerminal(std::string name, std::function<void(Terminal&)> fn) = 0;

  // The session's terminal as tmux names its client (/dev/pts/N), or nothing when the session
  // has no terminal.
  virtual std::optional<std::string> AttachedTTY(const std::string& name) = 0;

  // The bridge stops for good: the writer ends the connection, and no new one is dialled.
  virtual void Shutdown() = 0;
};

}  // namespace relay
