// Keeps the relay's list of the bridge's sessions in step with what happens outside the bridge:
// sessions made, renamed or ended with tmux on the machine. Once a period, while connected, it
// lists tmux's sessions on the order of work about no session (session_orders.hpp), where every
// other listing of the bridge is taken too, and hands the encoded "session_list" to the loop.
// That order takes one listing at a time and each posts its list to the loop as it is taken, so
// the loop gets every list in the order it was listed: a round that listed before a create or
// close never arrives after that command's list and undoes it. Typing never waits for a round:
// it goes from the loop, or waits on its own session's order.
//
// Listing costs about 3 ms of CPU a round with 100 sessions, nearly all of it tmux's
// (bench/session_watch.sh); tmux's control mode would tell of changes for nothing, but only to a
// client attached to a session, which the user would see in their own listing.
//
// Everything here is for the event loop, but the listing itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tmux/manager.hpp"

namespace relay {

class SessionWatch {
 public:
  // Called on the loop with the encoded list of each round that tmux answered.
  using Report = std::function<void(std::string msg)>;

  SessionWatch(const boost::asio::any_io_executor& loop, tmux::Manager tmux,
               std::chrono::milliseconds period, Report report);

  // Rounds begin, the first one period from now, each listing on `listings`. Nothing of the
  // round runs there once the pool of `listings` has been joined.
  using Listings = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  void Start(Listings listings);
  // No round starts after this, and a round under way reports nothing.
  void Stop();

 private:
  void wait();
  void round();

  boost::asio::steady_timer timer_;
  tmux::Manager tmux_;
  std::chrono::milliseconds period_;
  Report report_;
  std::optional<Listings> listings_;
  std::uint64_t run_ = 0;  // counts Starts and Stops; a round of an earlier one reports nothing
  bool running_ = false;
};

}  // namespace relay
