// Blocking work (tmux commands) in order per session, over a small pool of threads: a session's
// pieces of work run one at a time, in the order queued, and never wait for another session's.
// Each session's order is a queue on the event loop, made when work for it comes and forgotten
// once it has none; a piece holds its session's turn until it says it has finished, so it may run
// in several steps (its tmux commands, then a session list). Work about no session (listing) has
// an order of its own: an Asio strand on the same pool.
//
// Everything but the work itself is for the event loop that owns the queues.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace relay {

class SessionOrders {
 public:
  // Threads of the pool: as many sessions' commands run at once; more wait for a thread.
  static constexpr std::size_t defaultThreads = 4;

  // `loop` is the event loop's executor, where what follows each piece of work runs.
  explicit SessionOrders(boost::asio::any_io_executor loop, std::size_t threads = defaultThreads);
  // Waits for the work under way (Join).
  ~SessionOrders();
  SessionOrders(const SessionOrders&) = delete;
  SessionOrders& operator=(const SessionOrders&) = delete;

  // Calls start on the loop once the session's earlier pieces have finished: at once when it has
  // none. The piece has the session's turn until Finished.
  void Queue(const std::string& session, std::function<void()> start);
  // The session's piece under way has finished; the next one starts.
  void Finished(const std::string& session);

  // Pieces of the session queued or under way.
  std::size_t Queued(const std::string& session) const;

  // Runs work on the pool, then after on the loop. Work that is to be dropped (its connection
  // has ended) must check that itself.
  void Run(std::function<void()> work, std::function<void()> after);
  // The same on the order of work about no session.
  void RunGeneral(std::function<void()> work, std::function<void()> after);

  // The order of work about no session, as the strand itself rather than a type-erased executor:
  // work is posted to it from several threads, and copies of a strand share their state through
  // a shared_ptr.
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  Strand General() const { return general_; }

  // Waits for every piece of work on the pool to have run; nothing runs there afterwards.
  void Join();

 private:
  struct Order {
    bool busy = false;                          // a piece has the turn
    std::deque<std::function<void()>> waiting;  // the starts of the pieces after it
  };

  boost::asio::any_io_executor loop_;
  boost::asio::thread_pool pool_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> general_;
  std::unordered_map<std::string, Order> orders_;
};

}  // namespace relay
