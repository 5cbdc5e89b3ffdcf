// Typing that waits on its session's order, joined so that it takes no new places: keystrokes
// right behind waiting keystrokes of the session are appended to them, in order, and a window
// size replaces a waiting size of the session, since nothing after the session's last other work
// (an attach, a close, a creation) needs the earlier size: keystrokes do not depend on it.
//
// Bounded in bytes: the keystrokes held, from when they are read until their work has run, are at
// most maxSessionBytes for one session and maxBytes for all; past that the reader waits.
//
// For the event loop that owns the hand-off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "relay/dispatch.hpp"

namespace relay {

class WaitingTyping {
 public:
  // Half a terminal's input backlog (Terminal::Limits), so that the joined keystrokes and the
  // typing right behind them fit there while the terminal takes them.
  static constexpr std::size_t maxSessionBytes = 128 * 1024;
  static constexpr std::size_t maxBytes = 1024 * 1024;

  // One piece of typing on a session's order: its keystrokes, or the size it sets.
  struct Piece {
    std::string session;
    TypingKind kind = Keys;
    std::string keys;
    int64_t cols = 0;
    int64_t rows = 0;
    std::size_t bytes = 0;  // keystroke bytes counted for it
    bool started = false;   // its work is under way: nothing joins it any more
  };

  // Whether typing h (waiting on its session's order) joins a waiting piece.
  bool Joins(const Handling& h) const;
  // Whether h's keystrokes would take the bytes held past a bound.
  bool Full(const Handling& h) const;
  // Joins h to the session's waiting piece (Joins(h)).
  void Join(Handling& h);
  // A new piece for h, which later typing of the session may join until it starts.
  std::shared_ptr<Piece> Add(Handling& h);
  // The piece's work is starting: it takes the piece's keystrokes, or size.
  std::function<void(SessionCommands&)> Start(Piece& piece);
  // The piece's work has run: its bytes are no longer held.
  void Done(const Piece& piece);
  // Other work of the session is queued: later typing must follow it, not join what is before.
  void Barrier(const std::string& session) { tails_.erase(session); }
  // A fence or the connection's end: nothing joins typing read before it.
  void BarrierAll() { tails_.clear(); }

 private:
  // The session's pieces that later typing may join: the last one queued, and its waiting size.
  struct Tail {
    std::shared_ptr<Piece> last;
    std::shared_ptr<Piece> size;
  };

  std::size_t sessionBytes(const std::string& session) const;
  void count(const std::string& session, std::size_t bytes);

  std::unordered_map<std::string, Tail> tails_;
  std::unordered_map<std::string, std::size_t> sessionBytes_;
  std::size_t bytes_ = 0;
};

}  // namespace relay
