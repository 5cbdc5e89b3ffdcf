// The send queue: encoded messages waiting for the writer. Many producers on any thread, one
// consumer; producers never wait, and a message that finds the queue full is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/signals.hpp"

namespace relay {

class SendQueue {
 public:
  static constexpr std::size_t capacity = 256;

  // The bell is rung after every message put in, to wake a waiting writer.
  explicit SendQueue(Bell& bell) : bell_(bell) {}

  // Returns false when the queue was full and the message was dropped.
  bool Push(std::string msg) {
    {
      std::lock_guard lock(mu_);
      if (q_.size() >= capacity) return false;
      q_.push_back(std::move(msg));
    }
    bell_.Ring();
    return true;
  }

  std::optional<std::string> TryPop() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    std::string msg = std::move(q_.front());
    q_.pop_front();
    return msg;
  }

  // Moves messages, oldest first, into out (emptied first) until the queue is empty or out holds
  // at least maxBytes; returns whether any was taken.
  bool PopBatch(std::vector<std::string>& out, std::size_t maxBytes) {
    out.clear();
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    while (!q_.empty() && bytes < maxBytes) {
      bytes += q_.front().size();
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    return !out.empty();
  }

  bool Empty() const {
    std::lock_guard lock(mu_);
    return q_.empty();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  Bell& bell_;
  mutable std::mutex mu_;
  std::deque<std::string> q_;
};

}  // namespace relay
