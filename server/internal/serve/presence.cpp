#include "serve/presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>

namespace serve {

void PresenceRecorder::Record(const std::string& machine, bool online) {
  pending_[machine] = online;
  if (flushing_) return;
  flushing_ = true;
  boost::asio::co_spawn(ex_, flush(), boost::asio::detached);
}

boost::asio::awaitable<void> PresenceRecorder::flush() {
  while (!pending_.empty()) {
    auto batch = std::move(pending_);
    pending_.clear();
    auto write = [batch, now = static_cast<std::int64_t>(std::time(nullptr))](store::Store& s) {
      return s.SetPresence(batch, now);
    };
    auto err = co_await accounts_.Call(std::move(write), std::chrono::seconds(15));
    if (!err) {
      failures_.Succeeded("Recording which machines are online");
      continue;
    }
    // Tried again every second while the disk is full: one line, then a count once a minute.
    failures_.Failed("Cannot record which machines are online: " + err.Text());
    // What changed meanwhile is newer than what failed.
    pending_.merge(batch);
    boost::asio::steady_timer pause(ex_, std::chrono::seconds(1));
    co_await pause.async_wait(net::asTuple);
  }
  flushing_ = false;
}

}  // namespace serve
