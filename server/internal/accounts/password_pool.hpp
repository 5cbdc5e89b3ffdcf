// Password hashing for the network side, on a small pool of threads of its own, apart from the
// store's thread (so token checks and every other store call never wait behind scrypt).
//
// At most kThreads hashes run at once, which bounds the memory they take (128 MiB each at the
// default cost). Work waits in a bounded queue that the network side owns, ordered by a priority
// the caller gives (lower first; in order of arrival among equals): a sign-in from an address
// with no failures goes ahead of a guesser's backlog. When the queue is full, a new job that goes
// first pushes out the last one queued, and any other is refused at once. Sixteen waiting are a
// few seconds of hashing at most: the most a sign-in from a fresh address can wait behind others.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/await.hpp"

namespace accounts {

class PasswordPool {
 public:
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kMaxWaiting = 16;

  template <class R>
  struct Outcome {
    std::optional<R> value;  // nothing when refused or late
    bool busy = false;       // refused (the queue was full of work that goes first)
  };

  explicit PasswordPool(boost::asio::any_io_executor network);
  ~PasswordPool();  // waits for the hashes under way, drops the queue
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs fn() on a pool thread. Comes back busy at once (or later, when pushed out of the queue),
  // or with nothing when it has not finished within limit of being asked (its late result is
  // dropped). Callers pass a named function object: see Accounts::Call.
  template <class Fn, class R = std::invoke_result_t<std::decay_t<Fn>&>>
  boost::asio::awaitable<Outcome<R>> Run(Fn&& fn, double priority,
                                         std::chrono::milliseconds limit) {
    struct State {
      explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
      boost::asio::steady_timer timer;
      Outcome<R> outcome;
      bool over = false;
    };
    auto state = std::make_shared<State>(network_);
    auto work = std::make_shared<std::decay_t<Fn>>(std::move(fn));
    Job job;
    job.start = [this, state, work] {
      // The state goes on to the network side by moving, so that its timer is never released on
      // a pool thread.
      boost::asio::post(pool_, [this, state, work]() mutable {
        R r = (*work)();
        boost::asio::post(network_, [this, state = std::move(state), r = std::move(r)]() mutable {
          finished();
          if (state->over) return;
          state->outcome.value.emplace(std::move(r));
          state->timer.cancel();
        });
      });
    };
    job.refuse = [state] {
      state->outcome.busy = true;
      state->timer.cancel();
    };
    auto key = admit(priority, std::move(job));
    if (!key) co_return Outcome<R>{std::nullopt, true};
    pump();
    state->timer.expires_after(limit);
    co_await state->timer.async_wait(net::asTuple);
    state->over = true;
    queue_.erase(*key);  // when still waiting, it never starts
    co_return std::move(state->outcome);
  }

  // Network side: how many wait, and how many run.
  std::size_t Waiting() const noexcept { return queue_.size(); }
  std::size_t Running() const noexcept { return running_; }

 private:
  struct Job {
    std::function<void()> start;   // network side: hands the work to the pool
    std::function<void()> refuse;  // network side: pushed out of the queue
  };
  using Key = std::pair<double, std::uint64_t>;

  std::optional<Key> admit(double priority, Job job);
  void pump();
  void finished();

  boost::asio::any_io_executor network_;
  boost::asio::thread_pool pool_;
  std::map<Key, Job> queue_;  // network side only, best first
  std::uint64_t arrivals_ = 0;
  std::size_t running_ = 0;
};

}  // namespace accounts
