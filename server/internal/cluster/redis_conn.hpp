// One connection to Redis, driven by the relay's event loop: hiredis's asynchronous context on an
// Asio descriptor (hiredis parses the protocol; the loop only waits for readiness). It connects
// again by itself half a second after any loss, and a command unanswered for 5 s (or a connect
// that takes as long) ends the connection, so that nothing waits for ever on a Redis that hangs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "metrics/metrics.hpp"

struct redisAsyncContext;
struct redisReply;

namespace cluster {

// redis://HOST:PORT[/DB], HOST an IP address (names are not looked up: hiredis would block the
// loop doing so).
struct RedisAddress {
  std::string host;
  unsigned short port = 6379;
  int db = 0;
};
errs::Result<RedisAddress> ParseRedisURL(std::string_view url);

class RedisConn {
 public:
  // A command's reply; null when the connection was lost before it came.
  using Callback = std::function<void(const redisReply*)>;
  // A message on a subscribed channel.
  using MessageFn = std::function<void(std::string_view channel, std::string_view payload)>;

  RedisConn(boost::asio::any_io_executor ex, RedisAddress address, std::string name);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Called on the loop whenever the connection is (again) ready, and whenever it is lost.
  void OnUp(std::function<void()> fn) { onUp_ = std::move(fn); }
  void OnDown(std::function<void()> fn) { onDown_ = std::move(fn); }
  // For a subscriber: what arrives on its channels.
  void OnMessage(MessageFn fn) { onMessage_ = std::move(fn); }

  void Start();
  bool Up() const { return up_; }

  // Sends a command; false (and no callback) while the connection is down.
  bool Command(const std::vector<std::string_view>& args, Callback cb = {});
  // SUBSCRIBE or UNSUBSCRIBE one channel; what arrives goes to OnMessage.
  bool Subscribe(std::string_view channel);
  bool Unsubscribe(std::string_view channel);

  // Ends the connection now and connects again (a subscriber cannot tell a Redis that stopped
  // answering: its companion's commands can).
  void Reconnect(std::string_view why);

  // Each command's time from sending to its reply, in seconds, from now on (null: none).
  void MeasureWith(metrics::Histogram* latency) { latency_ = latency; }

  // Bytes of commands sent whose replies have not come yet.
  std::size_t PendingBytes() const { return pendingBytes_; }

 private:
  struct Pending;
  static void connected(const redisAsyncContext* c, int status);
  static void disconnected(const redisAsyncContext* c, int status);
  static void replied(redisAsyncContext* c, void* reply, void* privdata);
  static void subscribed(redisAsyncContext* c, void* reply, void* privdata);

  void connect();
  void ready();
  void lost(std::string_view why);
  void drop(std::string_view why);
  void watch();
  bool send(const std::vector<std::string_view>& args, void (*fn)(redisAsyncContext*, void*, void*),
            void* privdata);

  boost::asio::any_io_executor ex_;
  RedisAddress address_;
  std::string name_;
  redisAsyncContext* ac_ = nullptr;
  bool up_ = false;
  bool stopping_ = false;
  bool everUp_ = false;
  metrics::Histogram* latency_ = nullptr;
  std::size_t pendingBytes_ = 0;
  std::size_t pendingCount_ = 0;
  std::chrono::steady_clock::time_point progress_{};  // last reply, or connect start
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer watchdog_;
  std::function<void()> onUp_, onDown_;
  MessageFn onMessage_;
  std::string lastError_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cluster
