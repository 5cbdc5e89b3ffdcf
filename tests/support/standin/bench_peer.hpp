// A lean relay stand-in for benchmarks: a WebSocket server on 127.0.0.1 that serves one bridge
// connection at a time, counts what arrives for each session, and hands every output chunk,
// decoded, to a handler on its own thread without keeping any of it.
//
// Handlers run on the peer's thread, one chunk at a time, so they can answer a chunk (for
// example with the next keystroke) without a thread hop; everything else may be called from any
// thread, and every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "support/standin/relay.hpp"

namespace standin {

namespace detail {
class BenchCore;
}  // namespace detail

using BenchClock = std::chrono::steady_clock;

// One output message as a handler sees it.
struct OutputChunk {
  std::string_view session;
  std::string_view data;      // the decoded terminal bytes; valid during the call only
  std::size_t wireBytes = 0;  // the size of the WebSocket message that carried them
  BenchClock::time_point at;  // when the whole message had been read
};

// What arrived for one session so far.
struct SessionCounters {
  std::uint64_t messages = 0;
  std::uint64_t wireBytes = 0;  // WebSocket message payloads (the JSON text)
  std::uint64_t dataBytes = 0;  // terminal bytes after base64 decoding
  BenchClock::time_point last;  // when the latest one arrived
};

class BenchPeer {
 public:
  using Handler = std::function<void(const OutputChunk&)>;

  BenchPeer();
  ~BenchPeer();  // closes the connection and stops the thread
  BenchPeer(const BenchPeer&) = delete;
  BenchPeer& operator=(const BenchPeer&) = delete;

  // Listens on 127.0.0.1 on a free port (TLS as in options) and starts serving; once.
  errs::Error Start(const StartOptions& options = {});
  // "ws://127.0.0.1:port" or "wss://127.0.0.1:port".
  std::string Url() const;

  // Waits until `count` bridge hellos have arrived since Start (each connection sends one).
  bool WaitHellos(std::size_t count, Millis timeout);

  // Sends a text message to the connected bridge. Returns the moment the peer's thread queued it
  // for writing (it is written at once unless earlier messages are still being written); nothing
  // when no bridge is connected.
  std::optional<BenchClock::time_point> Send(std::string text);
  // The same from inside a handler (on the peer's thread), without waiting.
  BenchClock::time_point SendFromHandler(std::string text);

  // Sets (or with an empty handler removes) the handler of one session's output; takes effect
  // for the next message read.
  bool SetHandler(const std::string& session, Handler handler);

  SessionCounters Counters(std::string_view session) const;
  std::size_t SessionsWithOutput() const;
  // Messages that were neither output nor hello (session lists, or output the peer could not
  // read).
  std::uint64_t OtherMessages() const;

 private:
  std::shared_ptr<detail::BenchCore> core_;
};

}  // namespace standin
