// One fake bridge: it dials /ws/bridge with a machine's token, says hello, waits for
// bridge_ready, then reads whatever the relay sends (Beast answers the relay's pings while the
// read is outstanding) until the connection ends. It may ping the relay every so often as the
// real bridge does, or stream output messages of one session. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "ws.hpp"

namespace relaybench {

class FakeBridge : public std::enable_shared_from_this<FakeBridge> {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string token;
    std::vector<std::string> sessions;        // announced in the hello
    std::chrono::milliseconds pingPeriod{0};  // 0: never pings
    // Writes each input back as output of its session, and answers an attach with a short
    // screen, as a terminal would.
    bool echo = false;
    std::function<void()> onEnd;  // called once when the connection ends after being up
  };

  struct Counters {
    std::uint64_t messages = 0;  // read after bridge_ready
    std::uint64_t attaches = 0;  // of which "attach"
    std::uint64_t pingsSent = 0;
    std::uint64_t pongs = 0;             // answers to them
    std::uint64_t relayPings = 0;        // the relay's keep-alive pings (answered by Beast)
    std::uint64_t streamedMessages = 0;  // output messages written
    std::uint64_t streamedBytes = 0;     // terminal bytes in them
  };

  FakeBridge(boost::asio::any_io_executor executor, Options options);

  // Dials and waits for bridge_ready; reading (and pinging) then goes on by itself. The error
  // says why the bridge is not up ("HTTP 503", "closed 1008 ...", "connect: ...").
  boost::asio::awaitable<errs::Error> Connect();

  bool Up() const { return ready_ && !ended_; }
  // After being up: why it ended ("closed 1001 ...", "read: ..."); empty while up or when this
  // side closed it.
  const std::string& EndReason() const { return endReason_; }
  const std::string& MachineId() const { return machineId_; }
  const Counters& Count() const { return counters_; }
  // When the oldest ping still waiting for its pong was sent.
  std::optional<Clock::time_point> PingWaitingSince() const { return pingSent_; }

  // Writes `message` (an output message carrying `dataBytes` terminal bytes) again and again,
  // back to back or at bytesPerSecond, until StopStreaming. False while an earlier stream's last
  // write is still under way. Not for a bridge that pings.
  bool Stream(std::string message, std::size_t dataBytes, double bytesPerSecond);
  void StopStreaming() { streaming_ = false; }
  bool Streaming() const { return writerRunning_; }

  // Closes the socket at once.
  void Close();

 private:
  boost::asio::awaitable<void> read();
  boost::asio::awaitable<void> ping();
  boost::asio::awaitable<void> stream();
  boost::asio::awaitable<void> answer();
  void reply(std::string message);
  void ended(std::string reason);

  Options options_;
  WebSocket ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer timer_;  // the pinger's or the streamer's pace
  bool ready_ = false;
  bool ended_ = false;
  bool closedHere_ = false;
  std::string endReason_;
  std::string machineId_;
  Counters counters_;
  std::optional<Clock::time_point> pingSent_;
  bool streaming_ = false;
  bool writerRunning_ = false;
  std::string message_;
  std::size_t dataBytes_ = 0;
  double bytesPerSecond_ = 0;
  std::deque<std::string> replies_;  // the echo's messages, written in order
  bool replying_ = false;
};

}  // namespace relaybench
