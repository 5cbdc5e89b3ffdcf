// A stand-in for the relay in tests: a WebSocket server on 127.0.0.1 that accepts the bridge's
// connections, one after another, and lets a test play the relay's side of each of them.
//
// Everything runs on the stand-in's own thread; every method may be called from any test thread,
// and every wait is bounded by the time-out given (or, for actions, a few seconds at most).
//
// Set STANDIN_DEBUG in the environment to see what the stand-in does on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "support/standin/frame.hpp"

namespace standin {

namespace detail {
class Core;
class Session;
}  // namespace detail

using Millis = std::chrono::milliseconds;

struct StartOptions {
  bool tls = false;        // serve TLS ("wss") instead of plain TCP ("ws")
  std::string certFile;    // PEM certificate (chain) of the server, for tls
  std::string keyFile;     // PEM private key of certFile, for tls
  bool tls11Only = false;  // with tls: speak only TLS 1.1 (to see a client refuse it)
  // The port to listen on; 0 picks a free one. Listeners use SO_REUSEADDR, so that a stand-in
  // started again on the port of one that just died can take it over at once.
  std::uint16_t port = 0;
  // The receive buffer of every connection, in bytes (the kernel doubles it); 0 leaves the
  // kernel's own, which grows to tens of MB on loopback. A small one makes a stalled reader
  // block the bridge's writes after little output.
  int receiveBuffer = 0;
};

struct Header {
  std::string name;  // as sent
  std::string value;
};

// The HTTP request that opened a connection.
struct UpgradeRequest {
  std::string method;           // e.g. "GET"
  std::string target;           // as received, e.g. "/ws/bridge?token=T"
  unsigned version = 0;         // 11 for HTTP/1.1
  std::vector<Header> headers;  // in the order received

  // The value of the first header of that name (compared without regard to case).
  std::optional<std::string> Find(std::string_view name) const;
};

// A whole message received from the peer.
struct Message {
  std::string data;
  bool binary = false;
};

// How a connection's closing went, from the stand-in's side.
struct CloseInfo {
  bool frame = false;      // the peer sent a close frame; false: the TCP connection just ended
  std::uint16_t code = 0;  // the peer's close code (0 when its close frame had none)
  std::string reason;      // the peer's close reason
};

// One accepted TCP connection. Status() tells how the upgrade was answered.
//
// Normal mode: Beast plays the server; the peer's pings are answered automatically and its
// messages, pings and pongs are queued for Receive, NextPing and NextPong.
// Raw mode: after the upgrade nothing is answered automatically; every frame the peer sends is
// queued for NextFrame; everything the stand-in sends is a frame built by hand. A close the peer
// starts is not answered and TCP stays up until Drop() (a client then waits for the server to end
// TCP, as RFC 6455 has it).
// In both modes sends are queued and written in order, one at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // --- What the connection is (fixed before Accept returns it) ---
  const UpgradeRequest& Request() const;
  unsigned Status() const;  // 101 upgraded, the HTTP status of a rejection, or 0 when unanswered
  bool Upgraded() const { return Status() == 101; }
  bool Raw() const;

  // --- Sending (both modes; false when the connection is not open for writing) ---
  bool Send(std::string text);
  bool SendBinary(std::string data);
  bool SendOversized(std::size_t n);    // a text message of n bytes of 'x'
  bool Ping(std::string payload = {});  // at most 125 bytes in normal mode
  // Sends a close frame. Normal mode: Beast's closing handshake, which answers the peer's close
  // and ends the connection. Raw mode: a hand-made frame; TCP ends once the peer's close arrives.
  bool Close(std::uint16_t code, std::string reason = {});
  // Bytes written straight to the stream (after the TLS layer when there is one), in turn with the
  // other sends: e.g. MakeFrame(0x40 | kOpText, "x"), a frame with RSV1 set.
  bool SendRaw(std::string bytes);
  bool SendPong(std::string payload = {});  // a hand-made pong frame
  // Waits until everything sent so far has been written; false on time-out or write failure.
  bool Flush(Millis timeout);

  // --- Receiving, normal mode ---
  std::optional<std::string> Receive(Millis timeout);  // next whole message, text or binary
  std::optional<Message> ReceiveMessage(Millis timeout);
  std::optional<std::string> NextPong(Millis timeout);  // payload of the next pong received
  bool WaitPong(Millis timeout) { return NextPong(timeout).has_value(); }
  std::optional<std::string> NextPing(Millis timeout);  // payload of the next ping received
  std::size_t PongCount() const;                        // pongs received so far
  std::size_t PingCount() const;                        // pings received so far

  // --- Receiving, raw mode ---
  std::optional<Frame> NextFrame(Millis timeout);

  // --- Ending ---
  // Once the peer's close frame arrived or the connection ended: what happened.
  std::optional<CloseInfo> WaitClosed(Millis timeout);
  // True once the TCP connection is over (seen by the stand-in's reads; not while stalled).
  bool WaitDisconnected(Millis timeout);
  bool Drop();   // closes TCP at once: no close frame, no TLS close_notify
  bool Reset();  // the same with a TCP reset
  // Stops (true) or resumes (false) reading the socket: while stopped, the peer's pings get no
  // answer and its data fills the socket buffers.
  bool StallReading(bool stall);

 private:
  friend class Relay;
  Conn(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Session> session);

  std::shared_ptr<detail::Core> core_;  // before session_: the session's sockets need its loop
  std::shared_ptr<detail::Session> session_;
};

class Relay {
 public:
  Relay();
  ~Relay();  // closes every connection and stops the thread
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on 127.0.0.1 on a free port and starts serving; once per Relay.
  errs::Error Start(const StartOptions& options = {});

  std::uint16_t Port() const;
  // "ws://host:port" or "wss://host:port".
  std::string Url(std::string_view host = "127.0.0.1") const;

  // The next connection, once its upgrade request was answered (or, when silent, read);
  // nullptr on time-out. Rejected connections are handed out too; connections whose TLS
  // handshake failed or that sent no request are not.
  std::shared_ptr<Conn> Accept(Millis timeout);
  std::size_t Connections() const;  // TCP connections accepted so far
  std::size_t TlsFailures() const;  // connections whose TLS handshake failed

  // Settings for the connections accepted from now on.
  void SetRawMode(bool raw);
  void RejectUpgrades(unsigned status);  // answer the upgrade with this status; 0: accept again
  void SetSilent(bool silent);           // read the upgrade request but never answer it

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace standin
