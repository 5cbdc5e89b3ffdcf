// One WebSocket connection to the relay: dialing (TCP, proxy, TLS, upgrade under one deadline),
// whole-message reads, text and ping writes, a pong hook, and closing the network connection.
// Every operation runs on the executor the connection was dialled on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "relay/endpoint.hpp"
#include "relay/proxy.hpp"

namespace relay {

// Largest incoming message accepted; a larger one fails the read and is answered with close 1009.
inline constexpr std::size_t maxMessageSize = 65536;

// Outgoing text messages longer than this leave as several frames of at most this payload.
inline constexpr std::size_t maxFramePayload = 4096;

// Close codes by which a relay ends a connection as a matter of course: a normal close, it is
// going away, or the connection ended without a close message.
inline constexpr int closeNormal = 1000;
inline constexpr int closeGoingAway = 1001;
inline constexpr int closeAbnormal = 1006;
// A relay that restarts says so; another (or the same, back) takes the bridge at once.
inline constexpr int closeServiceRestart = 1012;

struct ReadResult {
  errs::Error err;    // empty when a message was read
  int closeCode = 0;  // the relay's close code when it closed the connection, else 0
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads the next whole message, text or binary alike, into out.
  virtual boost::asio::awaitable<ReadResult> Read(std::string& out) = 0;

  // Sends one text message (fragmented by maxFramePayload).
  virtual boost::asio::awaitable<errs::Error> WriteText(std::string_view text) = 0;

  // Sends several text messages, in order, as one write to the network.
  virtual boost::asio::awaitable<errs::Error> WriteTexts(std::span<const std::string> texts) = 0;

  // Sends several text messages at once when that needs no wait: nothing else is on its way to
  // the network (CanWriteNow) and the network takes them all. Returns false when part of them
  // (or a write error) is left for FinishWrite.
  virtual bool CanWriteNow() = 0;
  virtual bool WriteNow(std::span<const std::string> texts) = 0;
  virtual bool HasPendingWrite() = 0;
  virtual boost::asio::awaitable<errs::Error> FinishWrite() = 0;

  // Sends a ping with an empty payload.
  virtual boost::asio::awaitable<errs::Error> Ping() = 0;

  // Called on every pong from the relay.
  virtual void OnPong(std::function<void()> hook) = 0;

  // Whether the relay has sent bytes that have not been read yet (a pong may be among them).
  virtual bool HasUnread() = 0;

  // Closes the network connection without a close message; pending operations fail.
  virtual void CloseNetwork() = 0;
};

// An action that closes the connection's network, if the connection is still there.
inline std::function<void()> Closer(const std::shared_ptr<Conn>& conn) {
  return [weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->CloseNetwork();
  };
}

// Dials the endpoint, through the proxy when one is given. The whole of it (TCP connect, proxy
// negotiation, TLS and upgrade, name resolution included) must finish within timeout.
boost::asio::awaitable<errs::Result<std::shared_ptr<Conn>>> Dial(Endpoint endpoint,
                                                                 std::optional<ProxyURL> proxy,
                                                                 std::chrono::milliseconds timeout);

}  // namespace relay
