#include "web/listener.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "logging/logging.hpp"
#include "net/await.hpp"
#include "web/http_conn.hpp"

namespace web {
namespace {

// How often a failing accept or a full relay is logged, and how long the listener rests after
// running out of descriptors (which only closing connections cures) or after another failure.
constexpr auto kLogPeriod = std::chrono::minutes(1);
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(500);
constexpr auto kFailurePause = std::chrono::milliseconds(100);

// One log line per period for a repeated event, with how many times it happened since the last.
class EveryMinute {
 public:
  void Seen(const std::string& text) {
    ++count_;
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < kLogPeriod) return;
    std::string line = text;
    if (count_ > 1) line += " (" + std::to_string(count_) + " times since the last report)";
    logging::Log(line);
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t count_ = 0;
};

}  // namespace

boost::asio::awaitable<void> Listen(Services& services, boost::asio::ip::tcp::acceptor& acceptor) {
  EveryMinute acceptFailed;
  EveryMinute full;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::asTuple);
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory, most likely: rest rather than spin on a listener that
      // stays readable.
      acceptFailed.Seen("Accept failed: " + ec.message());
      // Accept's failures are errno values; compared as numbers, without asking their category.
      const bool outOfDescriptors = ec.value() == EMFILE || ec.value() == ENFILE;
      boost::asio::steady_timer pause(acceptor.get_executor(),
                                      outOfDescriptors ? kOutOfDescriptorsPause : kFailurePause);
      co_await pause.async_wait(net::asTuple);
      continue;
    }
    if (*services.connections >= services.maxConnections) {
      full.Seen("Refusing connections: " + std::to_string(services.maxConnections) + " are open");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    ServeConnection(services, std::move(socket));
  }
}

}  // namespace web
