// The handler task: runs the relay's messages one at a time, in arrival order, on a thread of its
// own, so that slow tmux commands never hold up the connection's reads, writes and pings.
// Its queue is small and bounded: when handlers fall behind, the reader waits for room instead of
// reading on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "protocol/messages.hpp"
#include "relay/signals.hpp"

namespace relay {

class HandlerWorker {
 public:
  static constexpr std::size_t capacity = 32;

  // room is rung whenever a message leaves a full queue; idle whenever the worker runs dry.
  HandlerWorker(std::function<void(const protocol::Message&)> handle, Bell& room, Bell& idle);
  ~HandlerWorker();
  HandlerWorker(const HandlerWorker&) = delete;
  HandlerWorker& operator=(const HandlerWorker&) = delete;

  // Finishes the message being handled, drops the rest and ends the thread; idempotent.
  void Stop();

  // Returns false when the queue is full.
  bool TryPush(protocol::Message msg);
  bool HasRoom() const;
  // No message is queued or being handled.
  bool Idle() const;

 private:
  void loop();

  std::function<void(const protocol::Message&)> handle_;
  Bell& room_;
  Bell& idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Message> q_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace relay
