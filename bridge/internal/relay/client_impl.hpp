// The relay client's state and its operations, shared by the connection loops and the handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "protocol/messages.hpp"
#include "relay/client.hpp"
#include "relay/conn.hpp"
#include "relay/send_queue.hpp"
#include "relay/signals.hpp"
#include "relay/terminal.hpp"
#include "relay/write_watch.hpp"
#include "tmux/manager.hpp"
#include "tmux/pty.hpp"

namespace relay {

class ClientImpl final : public Client {
 public:
  using clock = std::chrono::steady_clock;

  ClientImpl(config::Config cfg, tmux::Manager tmux, Timings timings);
  ~ClientImpl() override;

  void ConnectAndRun() override;
  void Close() override;

  // Puts an encoded message into the send queue from any thread, without waiting.
  void enqueue(std::string msg);

  // Dispatches one message from the relay; runs on the handler task.
  void handleMessage(const protocol::Message& msg);

  void handleSessionCreate(const protocol::SessionCreatePayload& p);
  void handleSessionClose(const protocol::SessionClosePayload& p);
  void handleInput(const protocol::InputPayload& p);
  void handleResize(const protocol::ResizePayload& p);
  void handleAttach(const protocol::AttachPayload& p);
  void handleShutdown();
  void sendSessionList();
  void sendCurrentScreen(const std::string& name);
  // An "output" message for the session.
  static std::string outputMessage(const std::string& name, std::string_view data);

  // The send queue belongs to the connection's thread; these run there.
  void queueOutput(std::string msg);
  void queueReplay(const std::string& name, std::vector<std::string> msgs);
  // Flow control: every terminal stops or starts reading.
  void pauseTerminals();
  void resumeTerminals();

  // The terminal table belongs to the connection's thread: handlers reach it by posting there.
  // Whether the session has a terminal, asked from a handler.
  bool isAttached(const std::string& name);
  // Runs fn on the connection's thread, from a handler; dropped when the connection the message
  // came on has ended meanwhile.
  template <class Fn>
  void onConnectionThread(Fn fn) {
    boost::asio::post(ioc_, [this, fn = std::move(fn), gen = handlingGeneration_]() mutable {
      if (gen == generation_.load()) fn();
    });
  }
  // Runs fn on the connection's thread with the session's terminal, if it has one.
  void withTerminal(std::string name, std::function<void(Terminal&)> fn);
  // Takes a newly attached client into the table, sends the history captured before it, and
  // starts reading what it draws; on the connection's thread.
  void addTerminal(const std::string& name, std::unique_ptr<tmux::PTY> pty, std::string history);
  // Closes every attached terminal and empties the table; the tmux sessions live on.
  void closeAllPTYs();

 private:
  boost::asio::awaitable<void> connectLoop();
  boost::asio::awaitable<errs::Result<std::shared_ptr<Conn>>> connect();
  boost::asio::awaitable<void> run(std::shared_ptr<Conn> conn);
  boost::asio::awaitable<errs::Error> sendHello(Conn& conn);
  boost::asio::awaitable<void> readPump(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<OneShot> connDone);
  boost::asio::awaitable<void> writePump(std::shared_ptr<Conn> conn,
                                         std::shared_ptr<OneShot> connDone);
  boost::asio::awaitable<errs::Error> writeWithDeadline(WriteWatch& watch, Conn& conn,
                                                        const std::vector<std::string>* texts);
  // Hands a message to the handlers, waiting while as many as they may hold are pending, or
  // until the connection ends (the message is then dropped).
  boost::asio::awaitable<void> handOff(protocol::Message msg, std::shared_ptr<OneShot> connDone);
  // The session list, made on the handlers' executor.
  boost::asio::awaitable<std::optional<std::vector<protocol::SessionInfo>>> listSessions();
  // Waits for d or until done fires; returns whether done fired.
  boost::asio::awaitable<bool> waitOrDone(std::chrono::milliseconds d);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);

  config::Config cfg_;
  tmux::Manager tmux_;
  Timings t_;

  boost::asio::io_context ioc_{1};

  Bell writerBell_{ioc_.get_executor()};       // wakes the writer: queue, done, connDone
  Bell handlerRoomBell_{ioc_.get_executor()};  // wakes the reader when the handlers have room
  SendQueue send_;                             // on the connection's thread only

  OneShot done_;  // the bridge is to stop for good

  std::mutex closeMu_;  // guards conn_, and Close's firing of done_ with its use of conn_
  std::shared_ptr<Conn> conn_;

  clock::time_point lastPong_;  // on the connection's thread only

  // Attached terminals by bare name; on the connection's thread only.
  std::unordered_map<std::string, std::shared_ptr<Terminal>> ptys_;

  // Messages handed to the handlers and not finished yet; on the connection's thread only.
  std::size_t handling_ = 0;
  // Counts connections; a message or a handler's result from an earlier one is dropped.
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t handlingGeneration_ = 0;  // of the message being handled; handlers' thread only

  // The handlers' executor: one thread that runs the relay's messages and every tmux command,
  // one at a time, in order. Last, so that it stops before anything it uses goes away.
  boost::asio::thread_pool handlers_{1};
};

}  // namespace relay
