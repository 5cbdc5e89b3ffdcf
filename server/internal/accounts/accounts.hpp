// The relay's accounts as the network side uses them: every store operation runs on a thread of
// its own, one at a time in the order asked, and its result comes back to the network executor
// by posting. The network side never waits on SQLite or scrypt, and never waits for ever: a call
// that takes longer than its limit comes back as an error (and its late result is dropped).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "errs/errs.hpp"
#include "metrics/metrics.hpp"
#include "net/await.hpp"
#include "store/store.hpp"

namespace accounts {

class Accounts {
 public:
  // How many calls may wait for the store thread before more are refused at once: enough for a
  // relay's bridges all dialling back after a restart (a token check takes well under a
  // millisecond), while each waiting call holds only a few hundred bytes.
  static constexpr std::size_t kMaxPending = 4096;

  // Takes the opened store; its thread starts at once.
  Accounts(boost::asio::any_io_executor network, store::Store st);
  ~Accounts();  // waits for the call under way, drops the rest
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Runs fn(store) on the store thread, where fn returns an errs::Result<T> or an errs::Error.
  // fn is moved away before the first suspension. Callers pass a named function object, never a
  // temporary: GCC 12 destroys a class-type temporary in a co_await expression twice.
  template <class Fn, class R = std::invoke_result_t<std::decay_t<Fn>&, store::Store&>>
  boost::asio::awaitable<R> Call(Fn&& fn, std::chrono::milliseconds limit) {
    if (pending_ >= kMaxPending) co_return R(errs::Error::New("the relay's database is busy"));
    struct Waiting {
      explicit Waiting(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
      boost::asio::steady_timer timer;
      std::optional<R> result;
    };
    auto waiting = std::make_shared<Waiting>(network_);
    ++pending_;
    boost::asio::post(storeCtx_, [this, waiting, fn = std::decay_t<Fn>(std::move(fn))]() mutable {
      auto start = std::chrono::steady_clock::now();
      R r = fn(store_);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // Moved, not copied: the last reference, and so the timer, must never go on this thread.
      boost::asio::post(network_,
                        [this, waiting = std::move(waiting), r = std::move(r), took]() mutable {
                          --pending_;
                          if (latency_) latency_->Observe(took.count());
                          waiting->result.emplace(std::move(r));
                          waiting->timer.cancel();
                        });
    });
    waiting->timer.expires_after(limit);
    co_await waiting->timer.async_wait(net::asTuple);
    if (!waiting->result) {
      co_return R(errs::Error::New("the relay's database did not answer within " +
                                   std::to_string(limit.count()) + " ms"));
    }
    co_return std::move(*waiting->result);
  }

  // From now on each call's time on the store thread goes into this histogram (network side).
  void MeasureWith(metrics::Histogram* latency) { latency_ = latency; }

 private:
  boost::asio::any_io_executor network_;
  store::Store store_;
  boost::asio::io_context storeCtx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::size_t pending_ = 0;                // network side only
  metrics::Histogram* latency_ = nullptr;  // network side only
  std::thread thread_;
};

}  // namespace accounts
