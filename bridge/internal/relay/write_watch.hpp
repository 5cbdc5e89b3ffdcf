// The write deadline of one connection: closes it when a write has been under way for longer
// than the limit. One timer serves every write: it is armed when a write starts and none is
// pending, and re-arms itself for the write under way when it fires, so a stream of writes costs
// no timer operation per write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "relay/conn.hpp"

namespace relay {

class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  using clock = std::chrono::steady_clock;

  WriteWatch(const boost::asio::any_io_executor& ex, std::shared_ptr<Conn> conn,
             std::chrono::milliseconds limit)
      : timer_(ex), conn_(std::move(conn)), limit_(limit) {}

  // Marks the start of a write; every call is made on the connection's executor.
  void Started() {
    start_ = clock::now();
    writing_ = true;
    timedOut_ = false;
    if (!armed_) arm();
  }

  void Finished() { writing_ = false; }

  // Whether the write that just finished was cut short by the deadline.
  bool TimedOut() const { return timedOut_; }

  // No write follows; the timer lets go of the connection.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(start_ + limit_);
    timer_.async_wait(
        [self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
  }

  void fired(boost::system::error_code ec) {
    armed_ = false;
    if (ec || stopped_ || !writing_) return;
    if (clock::now() < start_ + limit_) {
      arm();  // a later write is under way: watch it instead
      return;
    }
    timedOut_ = true;
    conn_->CloseNetwork();
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<Conn> conn_;
  std::chrono::milliseconds limit_;
  clock::time_point start_;
  bool writing_ = false;
  bool armed_ = false;
  bool timedOut_ = false;
  bool stopped_ = false;
};

}  // namespace relay
