// One WebSocket connection accepted by the relay, bridge or browser alike: a reader that hands
// every message to the subclass, a writer that drains a queue bounded in bytes, a silence limit
// with keep-alive pings, a deadline on every write, and a close with a code and a reason. Runs
// on the relay's one network executor; nothing here is thread-safe, and nothing needs to be.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.hpp"

namespace net {

using WebSocket = boost::beast::websocket::stream<Stream, false>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct WsLimits {
  std::size_t maxMessage = 64 * 1024;         // largest message read
  std::size_t queueBytes = 1024 * 1024;       // Send refuses once this much waits to be sent
  std::chrono::milliseconds silence{60'000};  // nothing read for this long ends it; a ping at half
  std::chrono::milliseconds writeWait{10'000};  // a write taking longer ends it
};

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  WsPeer(std::unique_ptr<WebSocket> ws, WsLimits limits);
  virtual ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Answers the upgrade request and serves the connection until it ends.
  void Start(Request request);

  // Queues one text message, tagged so that it can be dropped or replaced while still queued.
  // False, with nothing queued, once the connection has ended or while the queue holds its bound
  // or more: the caller decides what a refusal means.
  bool Send(std::string text, std::uint64_t tag = 0);
  // The same for a message shared with other connections: it is queued, not copied.
  bool Send(std::shared_ptr<const std::string> text, std::uint64_t tag = 0);

  // Queues one text message whose bytes QueuedBytes does not count and the bound does not refuse:
  // for a message the caller bounds by other means (a screen's replay, at most one bridge message).
  bool SendUncounted(std::shared_ptr<const std::string> text, std::uint64_t tag);

  // Queues one binary message made of a 4-byte big-endian number, written per connection, and
  // the shared bytes after it, which are not copied: counted (its whole size) and bounded as Send,
  // or not, as SendUncounted.
  bool SendNumbered(std::uint32_t number, std::shared_ptr<const std::string> bytes,
                    std::uint64_t tag, bool counted = true);

  // Replaces the queued message with this tag, which has not started to leave, or else queues
  // the text as Send does. A replacement is never refused for lack of room.
  bool SendReplacing(std::string text, std::uint64_t tag);

  // Drops every queued message with this tag that has not started to leave; returns how many.
  std::size_t DropQueued(std::uint64_t tag);

  // The bytes of the queued messages that count toward the bound.
  std::size_t QueuedBytes() const noexcept { return queuedBytes_; }
  bool Ended() const noexcept { return ended_; }

  // Sends a close frame after what is queued, then ends once the peer answers (or the close
  // times out). Messages sent afterwards are refused.
  void Close(std::uint16_t code, std::string reason);

  // Ends the connection at once, without a close frame.
  void Abort() noexcept;

 protected:
  // The upgrade is done: messages may be sent from now on.
  virtual void OnOpen() {}
  // Each whole message read, in order.
  virtual void OnMessage(std::string_view text) = 0;
  // The queue has become empty after having held something.
  virtual void OnDrained() {}
  // Called once when the connection has ended, for whatever reason.
  virtual void OnEnd() = 0;

  boost::asio::any_io_executor Executor() const noexcept { return executor_; }

 private:
  struct Queued {
    std::shared_ptr<const std::string> text;
    std::uint64_t tag = 0;
    bool counted = true;
    bool numbered = false;  // binary, with number in 4 bytes before text
    std::uint32_t number = 0;
    std::size_t Size() const noexcept { return text->size() + (numbered ? 4 : 0); }
  };

  boost::asio::awaitable<void> run(Request request);
  boost::asio::awaitable<void> write();
  void end() noexcept;
  void forget(const Queued& q) noexcept;
  void wakeWriter();

  boost::asio::any_io_executor executor_;
  std::unique_ptr<WebSocket> ws_;
  WsLimits limits_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  boost::asio::steady_timer wake_;      // the writer waits on it while the queue is empty
  boost::asio::steady_timer deadline_;  // the current write's
  std::uint64_t writeGeneration_ = 0;
  bool closing_ = false;
  std::uint16_t closeCode_ = 1000;
  std::string closeReason_;
  bool writerIdle_ = true;
  bool writerWaiting_ = false;  // on wake_
  bool wakeDeferred_ = false;   // the writer is woken when the loop's bursts end
  bool ended_ = false;
};

}  // namespace net
