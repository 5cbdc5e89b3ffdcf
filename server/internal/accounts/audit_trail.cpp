#include "accounts/audit_trail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace accounts {
namespace {

constexpr auto kWriteLimit = std::chrono::seconds(15);
constexpr auto kPrunePeriod = std::chrono::hours(1);

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

void AuditTrail::Record(std::string_view event, std::string_view user, std::string_view address,
                        std::string details) {
  const auto now = auth::RateLimit::Clock::now();
  if (!perUser_.Allows(user, now)) {
    ++dropped_;
    tooMany_.Failed("Too many audit events of user " + logging::PeerText(user) +
                    ": events dropped");
    return;
  }
  perUser_.Failed(user, now);  // one event taken from the user's allowance
  if (queued_.size() >= kMaxQueued) {
    ++dropped_;
    failures_.Failed("Cannot keep up with the audit trail: events dropped");
    return;
  }
  queued_.push_back(
      {unixNow(), std::string(event), std::string(user), std::string(address), std::move(details)});
  if (flushing_) return;
  flushing_ = true;
  boost::asio::co_spawn(ex_, flush(), boost::asio::detached);
}

boost::asio::awaitable<void> AuditTrail::flush() {
  while (!queued_.empty()) {
    auto batch = std::move(queued_);
    queued_.clear();
    const std::size_t size = batch.size();
    auto write = [batch = std::move(batch)](store::Store& st) { return st.Audit(batch); };
    if (auto err = co_await accounts_.Call(std::move(write), kWriteLimit)) {
      dropped_ += size;
      failures_.Failed("Cannot write the audit trail (" + std::to_string(dropped_) +
                       " events lost so far): " + err.Text());
    } else {
      failures_.Succeeded("Writing the audit trail");
    }
  }
  flushing_ = false;
}

void AuditTrail::StartPruning() {
  boost::asio::co_spawn(ex_, prune(), boost::asio::detached);
}

boost::asio::awaitable<void> AuditTrail::prune() {
  boost::asio::steady_timer timer(ex_);
  for (;;) {
    auto cut = [now = unixNow()](store::Store& st) { return st.PruneAudit(now); };
    if (auto err = co_await accounts_.Call(std::move(cut), kWriteLimit)) {
      logging::Log("Cannot prune the audit trail: " + err.Text());
    }
    timer.expires_after(kPrunePeriod);
    auto [ec] = co_await timer.async_wait(net::asTuple);
    if (ec) co_return;
  }
}

}  // namespace accounts
