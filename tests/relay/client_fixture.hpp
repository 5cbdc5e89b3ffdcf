// A relay client under test, running its connection loop on a thread of its own, against a
// stand-in relay and a private tmux server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "protocol/messages.hpp"
#include "relay/client.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"

namespace support {

using namespace std::chrono_literals;

// Timers short enough for tests to see reconnects and dead connections in seconds.
inline relay::Timings FastTimings() {
  relay::Timings t;
  t.writeWait = 2s;
  t.pongWait = 3s;
  t.pingPeriod = 1s;
  t.healthCheck = 500ms;
  t.retryDelay = 300ms;
  t.dialTimeout = 3s;
  // The session watch's lists could come between any two messages: tests that count lists leave
  // it out, and session_watch_test.cpp sets it back.
  t.sessionWatch = std::chrono::hours(1);
  return t;
}

class ClientFixture : public ::testing::Test {
 protected:
  ~ClientFixture() override { StopClient(); }

  // Makes the client; Run starts its loop.
  relay::Client& MakeClient(std::string url, std::string token = "T",
                            relay::Timings t = FastTimings()) {
    auto mgr = tmux::NewManager();
    EXPECT_TRUE(mgr.ok()) << mgr.error().Text();
    client_ = relay::NewClient(config::Config{std::move(url), std::move(token)}, mgr.value(), t);
    return *client_;
  }

  void Run() {
    std::promise<void> ended;
    returned_ = ended.get_future();
    runner_ = std::thread([this, p = std::move(ended)]() mutable {
      client_->ConnectAndRun();
      p.set_value();
    });
  }

  relay::Client& Start(std::string url, std::string token = "T", relay::Timings t = FastTimings()) {
    auto& c = MakeClient(std::move(url), std::move(token), t);
    Run();
    return c;
  }

  // Whether ConnectAndRun has returned within the time-out.
  bool Returned(std::chrono::milliseconds timeout) {
    return returned_.valid() && returned_.wait_for(timeout) == std::future_status::ready;
  }

  void StopClient() {
    if (client_) client_->Close();
    if (runner_.joinable()) runner_.join();
    client_.reset();
  }

  // The next message of the connection, decoded.
  static std::optional<protocol::Message> NextMessage(standin::Conn& c,
                                                      std::chrono::milliseconds timeout = 5s) {
    auto text = c.Receive(timeout);
    if (!text) return std::nullopt;
    auto msg = protocol::Decode(*text);
    if (!msg) return std::nullopt;
    return *msg;
  }

  PrivateTmux tmux_;
  LogCapture logs_;
  standin::Relay relay_;
  std::unique_ptr<relay::Client> client_;
  std::thread runner_;
  std::future<void> returned_;
};

}  // namespace support
