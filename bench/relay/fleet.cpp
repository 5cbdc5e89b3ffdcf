// Dialling the fleet and counting it.
#include "fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace relaybench {

namespace asio = boost::asio;

// Connects one fake bridge per token through a limited number of dialer coroutines and adds up
// their state on request. The dialers share the index of the next token, and a bridge enters its
// token's slot only once it is up. Close stops new dials and closes what is already in the slots.
Fleet::Fleet(asio::any_io_executor executor, std::uint16_t port, std::vector<std::string> tokens,
             std::chrono::milliseconds pingPeriod)
    : executor_(std::move(executor)),
      port_(port),
      tokens_(std::move(tokens)),
      pingPeriod_(pingPeriod),
      bridges_(tokens_.size()) {}

void Fleet::Start() {
  start_ = Clock::now();
  dialers_ = std::min(kWindow, tokens_.size());
  // With no tokens there is no dialer whose end would mark the fleet as settled.
  if (dialers_ == 0) settled_ = start_;
  for (std::size_t i = 0; i < dialers_; ++i) asio::co_spawn(executor_, dialer(), asio::detached);
}

asio::awaitable<void> Fleet::dialer() {
  auto self = shared_from_this();
  asio::steady_timer pause(executor_);
  while (next_ < tokens_.size()) {
    // No wait lies between the test and this increment, so two dialers on the loop never take the
    // same token.
    const std::size_t i = next_++;
    FakeBridge::Options options;
    options.port = port_;
    options.token = tokens_[i];
    options.pingPeriod = pingPeriod_;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      auto bridge = std::make_shared<FakeBridge>(executor_, options);
      auto err = co_await bridge->Connect();
      if (!err) {
        // Close may have run while this dial was pending, when the slot was still empty and so was
        // passed over.
        if (closed_) bridge->Close();
        bridges_[i] = std::move(bridge);
        break;
      }
      // Counts attempts, so one token can add several refusals and still connect.
      ++refusals_[err.Text()];
      if (attempt == kAttempts) {
        ++gaveUp_;
        break;
      }
      pause.expires_after(kRetryPause);
      co_await pause.async_wait(asTuple);
    }
  }
  if (--dialers_ == 0) settled_ = Clock::now();
}

Fleet::Tally Fleet::Count() const {
  Tally t;
  t.total = tokens_.size();
  t.gaveUp = gaveUp_;
  t.refusals = refusals_;
  const auto now = Clock::now();
  std::size_t settled = gaveUp_;
  for (const auto& b : bridges_) {
    if (!b) continue;
    ++settled;
    if (b->Up()) {
      // A bridge closed from this side has no end reason and counts as neither up nor ended.
      ++t.up;
    } else if (!b->EndReason().empty()) {
      ++t.ended;
      ++t.ends[b->EndReason()];
    }
    const auto& c = b->Count();
    t.pingsSent += c.pingsSent;
    t.pongs += c.pongs;
    t.relayPings += c.relayPings;
    if (auto since = b->PingWaitingSince(); since && now - *since > kPongLate) ++t.unanswered;
  }
  // With 10 tokens, 6 filled slots and 1 given up, 3 are still dialing or waiting their turn.
  t.dialing = t.total - settled;
  if (settled_) t.settledSeconds = std::chrono::duration<double>(*settled_ - start_).count();
  return t;
}

void Fleet::Close() {
  closed_ = true;
  next_ = tokens_.size();  // no more dials
  for (auto& b : bridges_) {
    if (b) b->Close();
  }
}

}  // namespace relaybench
