// The send queue: encoded messages waiting for the writer, on the connection's thread only.
//
// Nothing is dropped and nothing waits: memory is bounded by what is let in instead. Live output
// is queued whole, and once the queue holds its budget in bytes the terminals are paused, so
// their clients stop drawing (tmux skips output for a client that falls behind and redraws it
// when it catches up); they resume when the writer has taken the queue down to half the budget.
// A replay of a session's screen replaces one of the same session still waiting, and a session
// list replaces one still waiting: both show a state, and only the newest state matters.
//
// Output is paced: what answers the user (the first output after keystrokes or a resize) or
// comes after a quiet spell leaves at once, while output that streams on waits until `coalesce`
// after the last write, so that a burst leaves in a few network writes (and TLS records) instead
// of one per chunk. Every other message, and a queue that holds `holdBytes`, is ready at once.
// Output whose hold has ended leaves with the next chunk drawn, so that a stream costs no
// wake-ups of its own; only when nothing more comes does it wait for `LatestSend`.
//
// Output is queued as the terminal drew it and encoded when the writer takes it: a chunk of the
// same session as the newest one still waiting joins it, up to `joinBytes`, so that a burst goes
// to the relay, and on to every page, as a few messages instead of one per chunk.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/output_message.hpp"

namespace relay {

class SendQueue {
 public:
  // Bytes of queued messages at which the terminals pause.
  static constexpr std::size_t defaultBudget = 256 * 1024;

  explicit SendQueue(std::size_t budget = defaultBudget) : budget_(budget) {}

  using clock = std::chrono::steady_clock;

  // How long after a write streaming output waits for more to go with it.
  static constexpr std::chrono::milliseconds coalesce{5};
  // Queued bytes that are worth a write without waiting any longer.
  static constexpr std::size_t holdBytes = 64 * 1024;
  // How long after its hold's end held output waits for the next chunk to take it along.
  static constexpr std::chrono::milliseconds lateness{5};
  // The most terminal bytes one output message takes by joining chunks.
  static constexpr std::size_t joinBytes = 32 * 1024;

  // Queues what `session`'s terminal drew at `now`; `prompt` when it answers the user and is to
  // leave at once. True when this takes the queue to its budget and the terminals are to pause.
  bool PushOutput(std::string_view session, std::string_view data, bool prompt = true,
                  clock::time_point now = clock::now()) {
    if (prompt || !lastWrite_ || now - *lastWrite_ >= coalesce) {
      holdUntil_.reset();
    } else if (!holdUntil_) {
      holdUntil_ = *lastWrite_ + coalesce;
    }
    if (!q_.empty()) {
      Entry& last = q_.back();
      if (last.kind == Kind::Output && last.session == session &&
          last.data.size() + data.size() <= joinBytes) {
        last.data.append(data);
        const std::size_t size = protocol::OutputMessageSize(session, last.data.size());
        bytes_ += size - last.size;
        last.size = size;
        return checkBudget();
      }
    }
    Entry e{{}, Kind::Output, std::string(session), std::string(data), 0};
    e.size = protocol::OutputMessageSize(session, e.data.size());
    return push(std::move(e));
  }

  // Queues the messages that replay `session`'s screen, dropping a replay of it still waiting;
  // true as for PushOutput.
  bool PushReplay(const std::string& session, std::vector<std::string> msgs) {
    dropWaiting(Kind::Replay, session);
    bool pause = false;
    for (auto& m : msgs) pause |= push(message(std::move(m), Kind::Replay, session));
    return pause;
  }

  // Queues a session list, dropping one still waiting; true as for PushOutput.
  bool PushSessionList(std::string msg) {
    dropWaiting(Kind::SessionList, {});
    return push(message(std::move(msg), Kind::SessionList, {}));
  }

  struct Taken {
    bool any = false;     // messages were moved out
    bool resume = false;  // the terminals paused earlier may read again
  };

  // Whether what is queued is to be written at `now`, or is held for more output to join it.
  bool Ready(clock::time_point now) const {
    return !q_.empty() && (!holdUntil_ || now >= *holdUntil_ || bytes_ >= holdBytes);
  }
  // Until when queued output is held, if it is.
  std::optional<clock::time_point> HoldEnd() const { return holdUntil_; }
  // When held output is to be written even though no more output came, if output is held.
  std::optional<clock::time_point> LatestSend() const {
    if (!holdUntil_) return std::nullopt;
    return *holdUntil_ + lateness;
  }

  // Moves messages, oldest first, into out (emptied first) until the queue is empty or out
  // holds at least maxBytes, for a write at `now`.
  Taken PopBatch(std::vector<std::string>& out, std::size_t maxBytes,
                 clock::time_point now = clock::now()) {
    out.clear();
    std::size_t taken = 0;
    while (!q_.empty() && taken < maxBytes) {
      Entry& e = q_.front();
      taken += e.size;
      out.push_back(e.kind == Kind::Output ? OutputMessage(e.session, e.data) : std::move(e.msg));
      q_.pop_front();
    }
    bytes_ -= taken;
    holdUntil_.reset();
    if (!out.empty()) lastWrite_ = now;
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
    std::string msg;  // encoded; for output, made when taken
    Kind kind;
    std::string session;
    std::string data;      // output: what the terminal drew
    std::size_t size = 0;  // the encoded message's bytes
  };

  static Entry message(std::string msg, Kind kind, const std::string& session) {
    const std::size_t size = msg.size();
    return Entry{std::move(msg), kind, session, {}, size};
  }

  bool push(Entry e) {
    if (e.kind != Kind::Output) holdUntil_.reset();
    bytes_ += e.size;
    q_.push_back(std::move(e));
    return checkBudget();
  }

  bool checkBudget() {
    if (paused_ || bytes_ < budget_) return false;
    paused_ = true;
    return true;
  }

  void dropWaiting(Kind kind, const std::string& session) {
    for (auto it = q_.begin(); it != q_.end();) {
      if (it->kind == kind && it->session == session) {
        bytes_ -= it->size;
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
  std::optional<clock::time_point> lastWrite_;  // of the last batch taken
  std::optional<clock::time_point> holdUntil_;  // queued output waits until then
};

}  // namespace relay
