// The hand-off of the relay's messages from the reader, on the connection's event loop, to the
// work that carries them out.
//
// Typing (keystrokes, window sizes) for an attached terminal goes to it at once, from the loop,
// unless work of its session that it must follow is still waiting: a close, an attach that gives
// the session its terminal, earlier typing that had to wait, or (for sizes) a replay that resizes
// first. A replay of an attached session's screen holds back no keystrokes: the screen it captures
// may already show them, and the redraw after it puts the page's screen where tmux's is.
// Everything else about a session runs on the session's order (session_orders.hpp), so that a
// slow or hung tmux command of one session holds up nothing of another. Messages about no session
// (registration, shutdown) are fences: carried out on the loop once every message read before them
// has been.
//
// Bounded: at most maxHandling messages are waiting or under way, at most maxSessionQueue of them
// for one session. Typing that waits takes no new place when it can join the session's typing
// waiting before it (waiting_typing.hpp), within byte bounds of its own. The reader waits for
// room (Room) before it hands a message over (Hand): nothing is dropped while the connection
// lasts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "relay/dispatch.hpp"
#include "relay/session_orders.hpp"
#include "relay/terminals.hpp"
#include "relay/waiting_typing.hpp"

namespace relay {

class HandOff {
 public:
  // Messages waiting or under way before the reader waits.
  static constexpr std::size_t maxHandling = 32;
  // Of those, the most for one session.
  static constexpr std::size_t maxSessionQueue = 16;

  // Carries out one message's work for the connection numbered `connection`: on a session's order,
  // or on the loop for fences. True when the work asks for a session list after it
  // (SessionCommands::ListWanted), which is then taken on the order of work about no session
  // before the message counts as carried out.
  using Runner =
      std::function<bool(std::uint64_t connection, const std::function<void(SessionCommands&)>&)>;

  HandOff(boost::asio::any_io_executor loop, Terminals& terminals, Runner run,
          std::size_t threads = SessionOrders::defaultThreads);

  // A connection starts: messages are taken again.
  void Open();
  // The connection ends: the reader's wait ends, and fences not carried out are dropped.
  void Close();
  // Work of the connection not started yet is dropped, and what its work still posts to the loop.
  // Any thread.
  void Drop() { ++connection_; }
  // The number of the current connection; work of an earlier one is dropped. Any thread.
  std::uint64_t Connection() const { return connection_.load(); }

  // Whether the reader must wait before it hands this over.
  bool Full(const Handling& h) const;
  // Waits until the message fits, or the connection has ended.
  boost::asio::awaitable<void> Room(const Handling& h);
  // Carries the message out, or queues it; the reader has made room.
  void Hand(Handling h);

  // The order of work about no session.
  SessionOrders::Strand General() const { return orders_.General(); }
  // Runs work on the order of work about no session, then after on the loop.
  void RunGeneral(std::function<void()> work, std::function<void()> after) {
    orders_.RunGeneral(std::move(work), std::move(after));
  }

  // Waits for the work under way; what is not started yet runs as dropped.
  void Join() { orders_.Join(); }

 private:
  // What the session's waiting work holds back, by kind.
  struct Held {
    std::size_t keys = 0;
    std::size_t sizes = 0;
  };
  struct Fence {
    std::uint64_t seq;
    std::function<void(SessionCommands&)> run;
  };

  bool straight(const Handling& h) const;
  unsigned holdsOf(const Handling& h) const;
  void hold(const std::string& session, unsigned kinds);
  void release(const std::string& session, unsigned kinds);
  void finish(const std::string& session, std::uint64_t seq);
  void runFences();
  bool handling() const { return inFlight_.size() + fences_.size() >= maxHandling; }

  Terminals& terminals_;
  Runner run_;
  boost::asio::steady_timer room_;  // cancelled when there may be room, or the connection ends
  bool open_ = false;
  std::uint64_t seq_ = 0;             // numbers every message handed over, in the order read
  std::uint64_t openedAt_ = 0;        // the first number of the connection's messages
  std::set<std::uint64_t> inFlight_;  // of messages on orders, until their work has run
  std::deque<Fence> fences_;          // waiting for the messages before them
  std::unordered_map<std::string, Held> held_;
  WaitingTyping typing_;  // of typing on the orders
  std::atomic<std::uint64_t> connection_{0};
  SessionOrders orders_;  // last: it stops before anything its work uses goes away
};

}  // namespace relay
