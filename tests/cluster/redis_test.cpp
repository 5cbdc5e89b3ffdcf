// The Redis pieces on their own, where the three-node test would not show a fault: the -redis
// address's rules, and a connection to a real redis-server that stops answering.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge_run.hpp"
#include "child.hpp"
#include "cluster/redis_conn.hpp"
#include "metrics/metrics.hpp"
#include "support/tmux/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RedisAddress, OnlyRedisURLsOfAnIPAddressArePlainlyTaken) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    unsigned short port;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0},
      {"redis://127.0.0.1", true, "127.0.0.1", 6379, 0},
      {"redis://10.0.0.30:6379/3", true, "10.0.0.30", 6379, 3},
      {"redis://[::1]:7000/", true, "::1", 7000, 0},
      {"redis://localhost:6379", false, "", 0, 0},  // names are not looked up
      {"http://127.0.0.1:6379", false, "", 0, 0},
      {"redis://user:secret@127.0.0.1:6379", false, "", 0, 0},
      {"redis://127.0.0.1:0", false, "", 0, 0},
      {"redis://127.0.0.1:65536", false, "", 0, 0},
      {"redis://127.0.0.1:6379/16", false, "", 0, 0},
      {"redis://127.0.0.1:6379/x", false, "", 0, 0},
      {"redis://127.0.0.1:6379?db=1", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto a = cluster::ParseRedisURL(c.url);
    ASSERT_EQ(static_cast<bool>(a), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(a.error().Text().find("-redis wants redis://HOST:PORT[/DB]"), std::string::npos)
          << a.error().Text();
      continue;
    }
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
  }
}

TEST(RedisAddress, AnUnusableOneEndsTheRelayWithTheReason) {
  support::TempDir dir;
  faults::Child relay({RELAY_BINARY, "-data", dir.Path() + "/data", "-redis",
                       "redis://localhost:6379", "-listen", "127.0.0.1:0", "serve"},
                      faults::BridgeEnv());
  auto status = relay.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_TRUE(relay.WaitLine(faults::Stream::Err, "-redis wants", 0, 5s))
      << relay.Text(faults::Stream::Err);
}

std::uint16_t freePort() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(
      ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class RedisConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    redis_ = std::make_unique<faults::Child>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                 dir_.Path()},
        faults::BridgeEnv());
    ASSERT_GT(redis_->Pid(), 0) << redis_->StartError();
    ASSERT_TRUE(redis_->WaitLine(faults::Stream::Out, "Ready to accept connections", 0, 20s));
  }
  void TearDown() override {
    if (redis_) {
      redis_->Signal(SIGCONT);
      redis_->Signal(SIGKILL);
    }
  }

  // Runs the loop until done() or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ctx_.run_for(20ms);
      ctx_.restart();
    }
    return true;
  }

  cluster::RedisAddress address() const { return {"127.0.0.1", port_, 0}; }

  support::TempDir dir_;
  std::unique_ptr<faults::Child> redis_;
  std::uint16_t port_ = 0;
  boost::asio::io_context ctx_;
};

TEST_F(RedisConnTest, CommandsAndSubscriptionsGoThroughTheLoop) {
  cluster::RedisConn cmd(ctx_.get_executor(), address(), "command");
  cluster::RedisConn sub(ctx_.get_executor(), address(), "subscriber");
  metrics::Histogram latency(metrics::Histogram::CallBounds());
  cmd.MeasureWith(&latency);
  std::vector<std::pair<std::string, std::string>> got;
  sub.OnMessage([&](std::string_view ch, std::string_view payload) {
    got.emplace_back(std::string(ch), std::string(payload));
  });
  bool subscribed = false;
  sub.OnUp([&] { subscribed = sub.Subscribe("ch"); });
  cmd.Start();
  sub.Start();
  ASSERT_TRUE(runUntil([&] { return cmd.Up() && subscribed; }, 10s));
  // Binary-safe both ways, and in order.
  const std::string payload("a\0b\r\n", 5);
  std::size_t answered = 0;
  // Published until the subscription is surely in place: the first messages may precede it.
  ASSERT_TRUE(runUntil(
      [&] {
        if (!got.empty()) return true;
        cmd.Command({"PUBLISH", "ch", payload},
                    [&](const redisReply* r) { answered += r != nullptr; });
        ctx_.run_for(50ms);
        ctx_.restart();
        return !got.empty();
      },
      10s));
  EXPECT_EQ(got.front().first, "ch");
  EXPECT_EQ(got.front().second, payload);
  EXPECT_GT(answered, 0u);
  EXPECT_TRUE(runUntil([&] { return cmd.PendingBytes() == 0; }, 10s));
  // Every command answered was timed (the connection's own PING among them).
  EXPECT_GE(latency.Count(), answered);
}

// A Redis that stops answering (here: stopped) must not hold a command for ever: after 5 s the
// connection ends, the command's callback hears so, and once Redis answers again the connection
// comes back by itself.
TEST_F(RedisConnTest, ARedisThatStopsAnsweringIsLeftAndJoinedAgain) {
  cluster::RedisConn cmd(ctx_.get_executor(), address(), "command");
  int downs = 0, ups = 0;
  cmd.OnUp([&] { ++ups; });
  cmd.OnDown([&] { ++downs; });
  cmd.Start();
  ASSERT_TRUE(runUntil([&] { return cmd.Up(); }, 10s));
  ASSERT_TRUE(redis_->Signal(SIGSTOP));
  bool heard = false, lost = false;
  ASSERT_TRUE(cmd.Command({"PING"}, [&](const redisReply* r) {
    heard = true;
    lost = r == nullptr;
  }));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return heard; }, 20s));
  EXPECT_TRUE(lost);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 4s);  // the limit is 5 s
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(cmd.PendingBytes(), 0u);
  ASSERT_TRUE(redis_->Signal(SIGCONT));
  ASSERT_TRUE(runUntil([&] { return cmd.Up() && ups >= 2; }, 15s));
  bool pong = false;
  ASSERT_TRUE(cmd.Command({"PING"}, [&](const redisReply* r) {
    pong =
        r != nullptr && r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "PONG";
  }));
  EXPECT_TRUE(runUntil([&] { return pong; }, 10s));
}

}  // namespace
