// The send queue: encoded messages waiting for the writer, on the connection's thread only.
//
// Nothing is dropped and nothing waits: memory is bounded by what is let in instead. Live output
// is queued whole, and once the queue holds its budget in bytes the terminals are paused, so
// their clients stop drawing (tmux skips output for a client that falls behind and redraws it
// when it catches up); they resume when the writer has taken the queue down to half the budget.
// A replay of a session's screen replaces one of the same session still waiting, and a session
// list replaces one still waiting: both show a state, and only the newest state matters.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace relay {

class SendQueue {
 public:
  // Bytes of queued messages at which the terminals pause.
  static constexpr std::size_t defaultBudget = 256 * 1024;

  explicit SendQueue(std::size_t budget = defaultBudget) : budget_(budget) {}

  // Queues live output; true when this takes the queue to its budget and the terminals are to
  // pause.
  bool PushOutput(std::string msg) { return push(Entry{std::move(msg), Kind::Output, {}}); }

  // Queues the messages that replay `session`'s screen, dropping a replay of it still waiting;
  // true as for PushOutput.
  bool PushReplay(const std::string& session, std::vector<std::string> msgs) {
    dropWaiting(Kind::Replay, session);
    bool pause = false;
    for (auto& m : msgs) pause |= push(Entry{std::move(m), Kind::Replay, session});
    return pause;
  }

  // Queues a session list, dropping one still waiting; true as for PushOutput.
  bool PushSessionList(std::string msg) {
    dropWaiting(Kind::SessionList, {});
    return push(Entry{std::move(msg), Kind::SessionList, {}});
  }

  struct Taken {
    bool any = false;     // messages were moved out
    bool resume = false;  // the terminals paused earlier may read again
  };

  // Moves messages, oldest first, into out (emptied first) until the queue is empty or out
  // holds at least maxBytes.
  Taken PopBatch(std::vector<std::string>& out, std::size_t maxBytes) {
    out.clear();
    std::size_t taken = 0;
    while (!q_.empty() && taken < maxBytes) {
      taken += q_.front().msg.size();
      out.push_back(std::move(q_.front().msg));
      q_.pop_front();
    }
    bytes_ -= taken;
    Taken t{!out.empty(), false};
    if (paused_ && bytes_ <= budget_ / 2) {
      paused_ = false;
      t.resume = true;
    }
    return t;
  }

  bool Empty() const noexcept { return q_.empty(); }
  // Whether the terminals are to stay paused.
  bool Paused() const noexcept { return paused_; }
  std::size_t Bytes() const noexcept { return bytes_; }

 private:
  enum class Kind { Output, Replay, SessionList };
  struct Entry {
    std::string msg;
    Kind kind;
    std::string session;
  };

  bool push(Entry e) {
    bytes_ += e.msg.size();
    q_.push_back(std::move(e));
    if (paused_ || bytes_ < budget_) return false;
    paused_ = true;
    return true;
  }

  void dropWaiting(Kind kind, const std::string& session) {
    for (auto it = q_.begin(); it != q_.end();) {
      if (it->kind == kind && it->session == session) {
        bytes_ -= it->msg.size();
        it = q_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t budget_;
  std::deque<Entry> q_;
  std::size_t bytes_ = 0;
  bool paused_ = false;
};

}  // namespace relay
