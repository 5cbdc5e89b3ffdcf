// The relay's requests about sessions, carried out with tmux on the handlers' executor, one at a
// time: creating, closing and listing sessions, attaching to them (with a replay of their
// history and screen), and passing keystrokes and window sizes to attached terminals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "relay/loop.hpp"
#include "tmux/manager.hpp"

namespace relay {

class SessionCommands {
 public:
  SessionCommands(tmux::Manager tmux, Loop& loop) : tmux_(tmux), loop_(loop) {}

  void Create(const protocol::SessionCreatePayload& p);
  void Close(const protocol::SessionClosePayload& p);
  void Attach(const protocol::AttachPayload& p);
  void Input(const protocol::InputPayload& p);
  void Resize(const protocol::ResizePayload& p);

  // The bridge's sessions as the relay knows them: an empty list when tmux fails, none when no
  // session is the bridge's.
  std::optional<std::vector<protocol::SessionInfo>> List() const;

 private:
  void sendSessionList();
  // rows: the terminal's height, or 0 when the attach gave no size.
  void sendCurrentScreen(const std::string& name, int64_t rows);

  tmux::Manager tmux_;
  Loop& loop_;
};

}  // namespace relay
