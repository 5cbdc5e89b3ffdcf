// Wake-ups for coroutines on the connection's executor, usable from any thread.
//
// A Bell only wakes; the state it announces lives elsewhere. A waiter arms the bell, checks the
// state again, and only then waits, so a ring between the check and the wait is never lost.
// A wake-up may be spurious: waiters loop and re-check.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace relay {

class Bell {
 public:
  using clock = std::chrono::steady_clock;

  explicit Bell(const boost::asio::any_io_executor& ex)
      : timer_(std::make_shared<boost::asio::steady_timer>(ex)) {}

  void Arm() noexcept { armed_.store(true); }
  void Disarm() noexcept { armed_.store(false); }

  // Wakes the waiter if it is armed; cheap when nobody waits. On the executor's own thread the
  // timer is cancelled at once, elsewhere by a posted call.
  void Ring() {
    if (!armed_.exchange(false)) return;
    boost::asio::dispatch(timer_->get_executor(),
                          [t = std::weak_ptr<boost::asio::steady_timer>(timer_)] {
                            if (auto timer = t.lock()) timer->cancel();
                          });
  }

  // Waits until rung or until the time point has come.
  boost::asio::awaitable<void> Wait(clock::time_point until) {
    timer_->expires_at(until);
    co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    armed_.store(false);
  }

  boost::asio::awaitable<void> Wait() { co_await Wait(clock::time_point::max()); }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::atomic<bool> armed_{false};
};

// A signal fired once; after that every check sees it, and every bell added to it is rung.
class OneShot {
 public:
  bool Fired() const noexcept { return fired_.load(); }

  // Returns false when it had already fired.
  bool Fire() {
    std::lock_guard lock(mu_);
    if (fired_.exchange(true)) return false;
    for (Bell* b : bells_) b->Ring();
    return true;
  }

  void Add(Bell* b) {
    std::lock_guard lock(mu_);
    bells_.push_back(b);
  }

  void Remove(Bell* b) {
    std::lock_guard lock(mu_);
    bells_.erase(std::remove(bells_.begin(), bells_.end(), b), bells_.end());
  }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::vector<Bell*> bells_;
};

// Keeps a bell added to a signal for the life of a scope.
class BellSubscription {
 public:
  BellSubscription(OneShot& s, Bell& b) : s_(s), b_(b) { s_.Add(&b_); }
  ~BellSubscription() { s_.Remove(&b_); }
  BellSubscription(const BellSubscription&) = delete;
  BellSubscription& operator=(const BellSubscription&) = delete;

 private:
  OneShot& s_;
  Bell& b_;
};

}  // namespace relay
