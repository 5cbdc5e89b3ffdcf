// A log of one kind of refusal (failed sign-ins, malformed forwarded addresses), limited so that a
// flood cannot fill the log: the first is logged in full, the ones after it within a minute only
// as a count once a minute (with the latest of them), over all users and addresses together. A
// minute with none starts over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace web {

class LimitedLog {
 public:
  static constexpr auto kPeriod = std::chrono::minutes(1);

  // kind: what the count line says of the lines it stands for, e.g. "failed or refused sign-ins".
  LimitedLog(boost::asio::any_io_executor network, std::string kind)
      : timer_(std::move(network)), kind_(std::move(kind)) {}

  // line: what happened, already made safe for the log (peer text escaped).
  void Add(std::string line);

 private:
  void arm();

  boost::asio::steady_timer timer_;
  std::string kind_;
  bool open_ = false;  // a period is running: further lines are counted
  std::size_t counted_ = 0;
  std::string latest_;
};

}  // namespace web
