// Which machines came online or went offline, written to the accounts for `machine list` in
// batches: however many bridges come or go at once, one write is under way and the latest state
// of each machine waits for the next. A write that fails is tried again a second later; its
// failures are logged once, then counted once a minute.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>

#include "accounts/accounts.hpp"
#include "logging/repeated.hpp"

namespace serve {

class PresenceRecorder {
 public:
  PresenceRecorder(boost::asio::any_io_executor ex, accounts::Accounts& accounts)
      : ex_(std::move(ex)), accounts_(accounts) {}

  void Record(const std::string& machine, bool online);

 private:
  boost::asio::awaitable<void> flush();

  boost::asio::any_io_executor ex_;
  accounts::Accounts& accounts_;
  std::map<std::string, bool> pending_;  // by machine name: the latest state not yet written
  bool flushing_ = false;
  logging::RepeatedFailure failures_;
};

}  // namespace serve
