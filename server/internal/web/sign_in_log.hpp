// The log of failed and refused sign-ins, limited so that a flood of guesses cannot fill the
// log: the first is logged in full, the ones after it within a minute only as a count once a
// minute (with the latest of them), over all users and addresses together. A minute with none
// starts over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace web {

class SignInLog {
 public:
  static constexpr auto kPeriod = std::chrono::minutes(1);

  explicit SignInLog(boost::asio::any_io_executor network) : timer_(std::move(network)) {}

  // line: what happened, already made safe for the log (peer text escaped).
  void Failed(std::string line);

 private:
  void arm();

  boost::asio::steady_timer timer_;
  bool open_ = false;  // a period is running: further lines are counted
  std::size_t counted_ = 0;
  std::string latest_;
};

}  // namespace web
