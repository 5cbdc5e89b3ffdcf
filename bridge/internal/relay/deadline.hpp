// A deadline that runs an action once when it passes: the deadline actor of Asio's timeout
// examples. Setting the deadline later costs no timer operation; the actor finds the new one when
// its timer fires and waits again. Everything runs on the executor given to Start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace relay {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using clock = std::chrono::steady_clock;

  // A deadline with none set yet.
  static std::shared_ptr<Deadline> Start(const boost::asio::any_io_executor& ex,
                                         std::function<void()> onExpiry) {
    auto d = std::shared_ptr<Deadline>(new Deadline(ex, std::move(onExpiry)));
    d->watch();
    return d;
  }

  void Set(clock::time_point at) {
    at_ = at;
    // Sooner than the actor waits for: setting the timer wakes it to wait again.
    if (at < timer_.expiry()) timer_.expires_at(at);
  }

  void Clear() { at_ = clock::time_point::max(); }

  // Whether the action has run.
  bool Expired() const { return expired_; }

  // Ends the actor; the action does not run after this.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpiry)
      : timer_(ex), onExpiry_(std::move(onExpiry)) {}

  void watch() {
    timer_.expires_at(at_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->fired(); });
  }

  void fired() {
    if (stopped_) return;
    if (clock::now() < at_) {
      watch();
      return;
    }
    expired_ = true;
    onExpiry_();
  }

  boost::asio::steady_timer timer_;
  std::function<void()> onExpiry_;
  clock::time_point at_ = clock::time_point::max();
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace relay
