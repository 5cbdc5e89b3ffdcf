// What the bridge does with each message from the relay, and on which order it is carried out:
// one table from message type to handler. Decoding happens on the connection's event loop, which
// needs the session a message is about to know its order; the work itself runs later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/messages.hpp"
#include "relay/session_commands.hpp"
#include "relay/terminal.hpp"

namespace relay {

// Kinds of typing, as bits: what a message waiting on its session's order holds back.
enum TypingKind : unsigned {
  Keys = 1,   // keystrokes ("input")
  Sizes = 2,  // window sizes ("resize")
};

struct Handling {
  enum class Order {
    None,     // nothing to do
    Fence,    // on the event loop, once every message read before it has been carried out
    Session,  // on its session's order, after the session's earlier work
    Typing,   // straight to the session's terminal from the event loop when no work of the
              // session that it must follow is waiting; else on the session's order
  };
  Order order = Order::None;
  std::string session;
  // Typing of these kinds for the session follows this message while it waits on the session's
  // order, instead of going straight to the terminal. Typing that has to wait holds back typing
  // of its own kind.
  unsigned holds = 0;
  // An attach: it gives the session a terminal when it has none (holding all typing), else it
  // replays the screen, holding back only window sizes when it brings one.
  bool attach = false;
  bool attachResizes = false;
  // Order::Typing: the keystrokes, or the window size. On the session's order the hand-off
  // carries them out, joined with the session's typing waiting before them (waiting_typing.hpp).
  TypingKind kind = Keys;
  std::string keys;
  int64_t cols = 0;
  int64_t rows = 0;
  // Carries the message out (Fence, Session).
  std::function<void(SessionCommands&)> run;
  // Typing straight to the terminal, on the event loop.
  std::function<void(Terminal&)> now;
};

// How msg is carried out. A payload that does not decode is not refused: the handler gets
// whatever the decoder filled in.
Handling Dispatch(const protocol::Message& msg);

}  // namespace relay
