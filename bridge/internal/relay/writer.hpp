// The connection's writer: the send queue, and one loop that writes what is queued, pings the
// relay and checks its pongs, under a deadline per write. Messages are queued from the event loop
// only; what the network takes at once is sent from there, and the writer sends the rest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "relay/client.hpp"
#include "relay/conn.hpp"
#include "relay/deadline.hpp"
#include "relay/send_queue.hpp"
#include "relay/terminals.hpp"

namespace relay {

// What the reader knows about the relay's liveness, for the writer's health checks.
struct Liveness {
  std::chrono::steady_clock::time_point lastPong;  // less the time the reader waited for room
  bool readerWaiting = false;  // the reader waits for room to hand a message over
};

class Writer {
 public:
  using clock = std::chrono::steady_clock;

  // The terminals pause while the queue is full and resume once the writer has taken it down.
  Writer(const boost::asio::any_io_executor& ex, Terminals& terminals, const Timings& timings);

  // ---- queueing, on the event loop ----
  void Output(std::string_view session, std::string_view data, bool prompt, clock::time_point now);
  void Replay(const std::string& session, std::vector<std::string> msgs);
  void SessionList(std::string msg);

  // Writes for conn until a write fails, the relay looks dead, End or Stop; then returns.
  boost::asio::awaitable<void> Run(std::shared_ptr<Conn> conn, const Liveness& live);
  // The connection is over: Run returns.
  void End();
  // The bridge stops: Run returns once it is between writes, and returns at once from now on.
  void Stop();

 private:
  enum class Write { Texts, Ping, Pending };

  void queued(bool full, clock::time_point now = clock::now());
  boost::asio::awaitable<errs::Error> timedWrite(Deadline& deadline, Conn& conn, Write what,
                                                 const std::vector<std::string>* texts);

  Terminals& terminals_;
  Timings t_;
  SendQueue send_;
  boost::asio::steady_timer wake_;   // cancelled to wake the writer
  std::shared_ptr<Conn> conn_;       // the connection being written to
  bool over_ = true;                 // no connection is being written to
  bool stopped_ = false;             // the bridge is to stop for good
  bool waiting_ = false;             // the writer waits with nothing to do
  clock::time_point due_;            // when its next check or ping is due, while it waits
  std::vector<std::string> direct_;  // messages being sent by queued()
};

}  // namespace relay
