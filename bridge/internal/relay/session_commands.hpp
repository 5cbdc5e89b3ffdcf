// The relay's requests about sessions, carried out with tmux on the session's order (see
// session_orders.hpp): creating, closing and listing sessions, attaching to them (with a replay of
// their history and screen), and passing keystrokes and window sizes to attached terminals when
// they had to wait for the session's earlier work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "relay/loop.hpp"
#include "tmux/manager.hpp"

namespace relay {

// The encoded "session_list" message of these bare names (see SessionCommands::List).
std::string SessionListMessage(std::optional<std::vector<std::string>> names);

class SessionCommands {
 public:
  SessionCommands(tmux::Manager tmux, Loop& loop) : tmux_(tmux), loop_(loop) {}

  void Create(const protocol::SessionCreatePayload& p);
  void Close(const protocol::SessionClosePayload& p);
  void Attach(const protocol::AttachPayload& p);
  void Input(const protocol::InputPayload& p);
  void Resize(const protocol::ResizePayload& p);
  // The relay told the bridge to stop.
  void Shutdown() { loop_.Shutdown(); }

  // The bridge's sessions as the relay knows them: an empty list when tmux fails, none when no
  // session is the bridge's.
  std::optional<std::vector<protocol::SessionInfo>> List() const;

  // Whether the command carried out asks for a session list to follow it (SendSessionList): a
  // creation that was made, every close, and an attach to a session that is gone. Lists are taken
  // on the order of work about no session, so that they leave in the order they were taken.
  bool ListWanted() const noexcept { return listWanted_; }
  // Lists the sessions and queues the list.
  void SendSessionList();

 private:
  // rows: the terminal's height, or 0 when the attach gave no size.
  void sendCurrentScreen(const std::string& name, int64_t rows);

  tmux::Manager tmux_;
  Loop& loop_;
  bool listWanted_ = false;
};

}  // namespace relay
