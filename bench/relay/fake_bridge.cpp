// The fake bridge's dial, hello, reader, pinger and streamer.
#include "fake_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "protocol/messages.hpp"

namespace relaybench {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Plays a bridge over one WebSocket: Connect dials, sends the hello and waits for bridge_ready,
// then starts the read loop and, if a period is set, the pinger. Stream starts a separate writer
// that repeats one message. These coroutines each hold a shared pointer to the object, so it must
// be owned by one, and they share one timer, which is why pinging and streaming exclude each
// other. Both ways of ending, a failed read and Close, go through ended, which keeps the first
// reason and wakes the timer.
std::string helloMessage(const std::vector<std::string>& sessions) {
  protocol::BridgeHelloPayload hello;
  hello.Version = "bench";
  hello.Hostname = "relay-bench";
  hello.OS = "linux";
  hello.Sessions.emplace();
  for (const auto& name : sessions) hello.Sessions->push_back({name, "0"});
  return protocol::Encode(protocol::NewMessage(protocol::TypeBridgeHello, hello));
}

// Gives "closed 1001" when the peer sent no reason text, and "closed 1001 bye" when it sent "bye".
std::string closeText(const websocket::close_reason& reason) {
  std::string text = "closed " + std::to_string(reason.code);
  if (!reason.reason.empty()) {
    text += " ";
    text += std::string_view(reason.reason.data(), reason.reason.size());
  }
  return text;
}

}  // namespace

FakeBridge::FakeBridge(asio::any_io_executor executor, Options options)
    : options_(std::move(options)), ws_(executor), timer_(executor) {}

// On an error ready_ stays false, so Up() is false and no reader or pinger has been started; the
// reason is only in the returned error, not in EndReason().
asio::awaitable<errs::Error> FakeBridge::Connect() {
  auto self = shared_from_this();
  Upgrade u;
  u.port = options_.port;
  u.target = "/ws/bridge?token=" + options_.token;
  u.readLimit = 1024 * 1024;
  if (auto err = co_await Dial(ws_, u)) co_return err;
  // The callback is stored inside ws_, a member of this object, so capturing a shared pointer
  // would make a cycle and the bridge would never be freed. Beast calls it from within a read, so
  // pongs are noticed only while a read is outstanding.
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      ++counters_.pongs;
      pingSent_.reset();
    } else if (kind == websocket::frame_type::ping) {
      ++counters_.relayPings;
    }
  });

  auto& tcp = boost::beast::get_lowest_layer(ws_);
  // One 15 s limit covers the hello and the whole wait for bridge_ready; messages skipped in the
  // loop don't extend it. It has to be lifted afterwards, or it would cut off the long-lived
  // reader.
  tcp.expires_after(std::chrono::seconds(15));
  const std::string hello = helloMessage(options_.sessions);
  auto [writeErr, written] = co_await ws_.async_write(asio::buffer(hello), asTuple);
  if (writeErr) co_return errs::Error::New("hello: " + writeErr.message());
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer_, asTuple);
    if (ec == websocket::error::closed) co_return errs::Error::New(closeText(ws_.reason()));
    if (ec) co_return errs::Error::New("waiting for bridge_ready: " + ec.message());
    auto data = buffer_.cdata();
    auto msg = protocol::Decode(std::string_view(static_cast<const char*>(data.data()), n));
    buffer_.consume(n);
    // Anything that arrives before bridge_ready is dropped and isn't counted in the counters.
    if (!msg || msg->Type != protocol::TypeBridgeReady) continue;
    protocol::BridgeReadyPayload ready;
    // ParsePayload yields an error, so the negated test means success.
    if (!msg->ParsePayload(ready)) machineId_ = ready.MachineID;
    break;
  }
  tcp.expires_never();
  ready_ = true;
  asio::co_spawn(ws_.get_executor(), read(), asio::detached);
  if (options_.pingPeriod.count() > 0) asio::co_spawn(ws_.get_executor(), ping(), asio::detached);
  co_return errs::Error();
}

asio::awaitable<void> FakeBridge::read() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer_, asTuple);
    if (ec == websocket::error::closed) co_return ended(closeText(ws_.reason()));
    if (ec) co_return ended("read: " + ec.message());
    ++counters_.messages;
    auto data = buffer_.cdata();
    auto msg = protocol::Decode(std::string_view(static_cast<const char*>(data.data()), n));
    if (msg && msg->Type == protocol::TypeAttach) {
      ++counters_.attaches;
      protocol::AttachPayload attach;
      if (options_.echo && !msg->ParsePayload(attach)) {
        reply(protocol::Encode(protocol::NewMessage(
            protocol::TypeOutput, protocol::OutputPayload{attach.Session, "\x1b[H\x1b[2J$ "})));
      }
    } else if (msg && options_.echo && msg->Type == protocol::TypeInput) {
      protocol::InputPayload input;
      if (!msg->ParsePayload(input)) {
        reply(protocol::Encode(protocol::NewMessage(
            protocol::TypeOutput, protocol::OutputPayload{input.Session, input.Data})));
      }
    }
    buffer_.consume(n);
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  }
}

asio::awaitable<void> FakeBridge::ping() {
  auto self = shared_from_this();
  while (!ended_) {
    timer_.expires_after(options_.pingPeriod);
    auto [waitErr] = co_await timer_.async_wait(asTuple);
    if (waitErr || ended_) co_return;
    // Kept from the oldest unanswered ping: with pings at 10 s and 20 s and no pong, it stays at
    // 10 s. Overwriting it would hide a relay that stopped answering.
    if (!pingSent_) pingSent_ = Clock::now();
    ++counters_.pingsSent;
    const websocket::ping_data payload;
    auto [ec] = co_await ws_.async_ping(payload, asTuple);
    // Only the pinger stops here; the reader notices the broken connection and records why.
    if (ec) co_return;
  }
}

// The message is moved into a member because the asynchronous writes refer to its bytes.
// writerRunning_ is set before the coroutine is spawned and cleared when it leaves its loop, so a
// second call can't replace those bytes under a pending write.
bool FakeBridge::Stream(std::string message, std::size_t dataBytes, double bytesPerSecond) {
  if (writerRunning_ || !Up()) return false;
  message_ = std::move(message);
  dataBytes_ = dataBytes;
  bytesPerSecond_ = bytesPerSecond;
  streaming_ = true;
  writerRunning_ = true;
  asio::co_spawn(ws_.get_executor(), stream(), asio::detached);
  return true;
}

asio::awaitable<void> FakeBridge::stream() {
  auto self = shared_from_this();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (streaming_ && !ended_) {
    if (bytesPerSecond_ > 0) {
      // The due time comes from the total sent, not from the last write, so a late wake-up is made
      // good by the next writes. At 1 MiB/s with 4,096-byte chunks, the message after the first
      // 256 is due 1 s after the start.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(sent / bytesPerSecond_));
      if (due > Clock::now()) {
        timer_.expires_at(due);
        co_await timer_.async_wait(asTuple);
        // Going round again rechecks both flags, so a timer cancelled by ended stops the stream
        // without another write. StopStreaming doesn't cancel the timer and takes effect when the
        // wait is over.
        continue;
      }
    }
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message_), asTuple);
    if (ec) break;
    ++counters_.streamedMessages;
    counters_.streamedBytes += dataBytes_;
    sent += dataBytes_;
  }
  writerRunning_ = false;
}

// The echo's replies are bounded by what the relay sends: one per input or attach message.
void FakeBridge::reply(std::string message) {
  if (ended_ || replies_.size() >= 1024) return;
  replies_.push_back(std::move(message));
  if (replying_) return;
  replying_ = true;
  asio::co_spawn(ws_.get_executor(), answer(), asio::detached);
}

asio::awaitable<void> FakeBridge::answer() {
  auto self = shared_from_this();
  while (!replies_.empty() && !ended_) {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(replies_.front()), asTuple);
    replies_.pop_front();
    if (ec) break;
  }
  replies_.clear();
  replying_ = false;
}

void FakeBridge::ended(std::string reason) {
  if (ended_) return;
  ended_ = true;
  if (!closedHere_) endReason_ = std::move(reason);
  timer_.cancel();
  if (ready_ && options_.onEnd) options_.onEnd();
}

void FakeBridge::Close() {
  closedHere_ = true;
  streaming_ = false;
  // Drops the TCP connection without a WebSocket close handshake. The pending read then fails and
  // calls ended again, which ignores the second reason.
  boost::beast::get_lowest_layer(ws_).close();
  ended("closed here");
}

}  // namespace relaybench
