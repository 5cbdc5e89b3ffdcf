// The bursts of the loop's thread: reads that still hold bytes a socket gave at once, each message
// of which is handled in a turn of the loop of its own. A writer woken in the middle of one would
// send its share of the burst a message at a time; so while a burst lasts, writers are woken when
// it has been handled, or after kMostTurns turns of the loop at the latest, whichever comes first.
// Written by hand because Asio has no hook for the end of a run of handlers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace net {

class Bursts {
 public:
  static constexpr int kMostTurns = 64;

  // The bursts of this thread's loop (the relay's loop is one thread; nothing here locks).
  static Bursts& Here() {
    thread_local Bursts bursts;
    return bursts;
  }

  void Began() noexcept { ++open_; }
  void Ended() {
    if (--open_ == 0) wakeAll();
  }

  // Rings timer (the writer's wake-up) at once outside a burst, else once the bursts end. owner
  // keeps timer and *deferred alive; *deferred is set while the ring waits, so that it waits once.
  void Wake(const boost::asio::any_io_executor& ex, std::weak_ptr<void> owner,
            boost::asio::steady_timer* timer, bool* deferred) {
    if (open_ == 0) {
      timer->cancel_one();
      return;
    }
    if (*deferred) return;
    *deferred = true;
    waiting_.push_back({std::move(owner), timer, deferred});
    if (!turning_) {
      turning_ = true;
      turns_ = 0;
      boost::asio::post(ex, [this, ex] { turn(ex); });
    }
  }

 private:
  struct Waiting {
    std::weak_ptr<void> owner;
    boost::asio::steady_timer* timer;
    bool* deferred;
  };

  void turn(const boost::asio::any_io_executor& ex) {
    if (!turning_) return;
    if (open_ > 0 && ++turns_ < kMostTurns) {
      boost::asio::post(ex, [this, ex] { turn(ex); });
      return;
    }
    wakeAll();
  }

  void wakeAll() {
    turning_ = false;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& w : waiting) {
      if (auto alive = w.owner.lock()) {
        *w.deferred = false;
        w.timer->cancel_one();
      }
    }
  }

  int open_ = 0;
  int turns_ = 0;
  bool turning_ = false;  // a turn is posted
  std::vector<Waiting> waiting_;
};

}  // namespace net
