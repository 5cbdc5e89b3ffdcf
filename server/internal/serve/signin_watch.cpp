#include "serve/signin_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "net/await.hpp"

namespace serve {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(500);
constexpr auto kFullCheck = std::chrono::seconds(60);
constexpr auto kStoreLimit = std::chrono::seconds(15);

}  // namespace

boost::asio::awaitable<void> WatchSignIns(web::Services& s) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto lastFull = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kPeriod);
    auto [ec] = co_await timer.async_wait(net::asTuple);
    if (ec) co_return;
    auto changed = co_await s.accounts.Call([](store::Store& st) { return st.ChangedElsewhere(); },
                                            kStoreLimit);
    if (!changed) {
      logging::Log("Cannot check the sign-ins: " + changed.error().Text());
      continue;
    }
    const bool full = std::chrono::steady_clock::now() - lastFull >= kFullCheck;
    if (!*changed && !full) continue;
    if (full) lastFull = std::chrono::steady_clock::now();
    auto digests = s.signInPages.Digests();
    if (digests.empty()) continue;
    auto check = [digests, now = s.clock.Now(), full](store::Store& st) {
      return st.EndedSignIns(digests, now, full);
    };
    auto ended = co_await s.accounts.Call(std::move(check), kStoreLimit);
    if (!ended) {
      logging::Log("Cannot check the sign-ins: " + ended.error().Text());
      continue;
    }
    if (!ended->empty()) {
      logging::Log("Closing the pages of " + std::to_string(ended->size()) +
                   " sign-ins that have ended");
    }
    s.signInPages.End(*ended);
  }
}

}  // namespace serve
