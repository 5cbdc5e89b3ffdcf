// Many idle fake bridges held from one event loop: dialled a bounded number at a time, each
// retried a few times when the relay refuses it (as a real bridge retries), then left idle,
// pinging as the real bridge does. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_bridge.hpp"

namespace relaybench {

class Fleet : public std::enable_shared_from_this<Fleet> {
 public:
  // Dials under way at once, attempts per bridge, and the pause between two attempts.
  static constexpr std::size_t kWindow = 100;
  static constexpr int kAttempts = 5;
  static constexpr std::chrono::seconds kRetryPause{1};
  // A ping without its pong for longer than this counts as unanswered.
  static constexpr std::chrono::seconds kPongLate{5};

  struct Tally {
    std::size_t total = 0;
    std::size_t up = 0;                           // up now
    std::size_t dialing = 0;                      // not settled yet
    std::size_t gaveUp = 0;                       // refused on every attempt
    std::size_t ended = 0;                        // were up, and the relay's side ended them
    std::map<std::string, std::size_t> refusals;  // failed attempts, by reason
    std::map<std::string, std::size_t> ends;      // ended bridges, by reason
    std::uint64_t pingsSent = 0;
    std::uint64_t pongs = 0;
    std::uint64_t relayPings = 0;
    std::size_t unanswered = 0;  // bridges whose ping has waited longer than kPongLate
    // From the start until every bridge was up or had given up.
    std::optional<double> settledSeconds;
  };

  Fleet(boost::asio::any_io_executor executor, std::uint16_t port, std::vector<std::string> tokens,
        std::chrono::milliseconds pingPeriod);

  void Start();
  Tally Count() const;
  // Closes every connection from this side and dials no more.
  void Close();

 private:
  boost::asio::awaitable<void> dialer();

  boost::asio::any_io_executor executor_;
  std::uint16_t port_;
  std::vector<std::string> tokens_;
  std::chrono::milliseconds pingPeriod_;
  std::vector<std::shared_ptr<FakeBridge>> bridges_;  // by token; null until up
  std::size_t next_ = 0;                              // the next token to dial
  std::size_t dialers_ = 0;                           // dialers still running
  std::size_t gaveUp_ = 0;
  bool closed_ = false;
  std::map<std::string, std::size_t> refusals_;
  Clock::time_point start_;
  std::optional<Clock::time_point> settled_;
};

}  // namespace relaybench
