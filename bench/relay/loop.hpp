// The benchmark's one event loop: every socket and timer of the fake bridges and pages lives on
// it, on a thread of its own. The main thread, which starts programs, runs tmux and reads /proc,
// meets it only by posting work to it and waiting for the answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace relaybench {

class Loop {
 public:
  Loop();
  // Stops the loop and joins its thread; whatever still waits on it is destroyed with it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::any_io_executor Executor() { return ctx_.get_executor(); }

  // Runs fn on the loop's thread and returns its result. fn must not wait for anything.
  template <class Fn>
  std::invoke_result_t<Fn&> Call(Fn fn) {
    std::packaged_task<std::invoke_result_t<Fn&>()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(ctx_, std::move(task));
    return result.get();
  }

  // Runs a coroutine on the loop to its end and returns what it returns. The coroutine must
  // bound its own waits.
  template <class T>
  T Await(boost::asio::awaitable<T> work) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(ctx_, deliver(std::move(work), &done), boost::asio::detached);
    return result.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> work,
                                              std::promise<T>* done) {
    try {
      done->set_value(co_await std::move(work));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace relaybench
