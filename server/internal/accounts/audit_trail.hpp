// The serving relay's audit trail: events recorded on the network side are written to the
// accounts in batches, one write under way at a time, each with a time limit. Recording never
// waits and never fails: when the database cannot take them, the events are dropped and the
// failure is logged once, then counted once a minute. A user gets at most 600 events at once,
// then 10 a second (a page opening and closing terminals in a loop cannot fill the disk); the
// rest are dropped the same way. Rows older than 90 days are pruned every hour.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "accounts/accounts.hpp"
#include "auth/rate_limit.hpp"
#include "logging/repeated.hpp"
#include "store/audit.hpp"

namespace accounts {

class AuditTrail {
 public:
  // Events waiting beyond this are dropped (and the drop logged), so that a database that does
  // not answer cannot make the queue grow without bound.
  static constexpr std::size_t kMaxQueued = 10'000;

  AuditTrail(boost::asio::any_io_executor ex, Accounts& accounts)
      : ex_(std::move(ex)), accounts_(accounts) {}

  // On the network executor only. The time is taken here.
  void Record(std::string_view event, std::string_view user, std::string_view address,
              std::string details = {});

  // Prunes now and every hour until the executor stops.
  void StartPruning();

 private:
  boost::asio::awaitable<void> flush();
  boost::asio::awaitable<void> prune();

  boost::asio::any_io_executor ex_;
  Accounts& accounts_;
  std::vector<store::AuditEvent> queued_;
  bool flushing_ = false;
  std::size_t dropped_ = 0;
  logging::RepeatedFailure failures_;
  auth::RateLimit perUser_{600, std::chrono::milliseconds(100)};
  logging::RepeatedFailure tooMany_;
};

}  // namespace accounts
