// The rounds of the session watch: wait a period, list, report, again.
#include "relay/session_watch.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <optional>

#include "relay/session_commands.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

// How long one listing may take. A round that fails keeps the last list, so a stuck tmux is
// killed and tried again a period later, never taken for a server without sessions.
constexpr std::chrono::seconds listLimit{5};

}  // namespace

SessionWatch::SessionWatch(const asio::any_io_executor& loop, tmux::Manager tmux,
                           std::chrono::milliseconds period, Report report)
    : timer_(loop), tmux_(tmux), period_(period), report_(std::move(report)) {}

void SessionWatch::Start(Listings listings) {
  listings_ = std::move(listings);
  ++run_;
  running_ = true;
  wait();
}

void SessionWatch::Stop() {
  ++run_;
  running_ = false;
  timer_.cancel();
  // The order the listings ran on belongs to the handlers' pool, which may go before this watch.
  listings_.reset();
}

void SessionWatch::wait() {
  timer_.expires_after(period_);
  timer_.async_wait([this, run = run_](const boost::system::error_code& ec) {
    if (!ec && run == run_) round();
  });
}

void SessionWatch::round() {
  auto listed = std::make_shared<std::optional<std::string>>();
  if (!listings_) return;
  asio::post(*listings_, [this, listed, loop = timer_.get_executor(), run = run_] {
    // Blocks a thread of the pool, for up to listLimit.
    if (auto names = tmux_.WatchSessions(listLimit)) {
      *listed = SessionListMessage(std::move(names).value());
    }
    // Posted from the listings' order, in the order listed.
    asio::post(loop, [this, listed, run] {
      if (run != run_ || !running_) return;
      if (*listed) report_(std::move(listed->value()));
      wait();
    });
  });
}

}  // namespace relay
