// A relay that goes silent without closing while the bridge keeps sending to it: the bridge's own
// successful writes must not keep the connection alive, and nothing is lost by the reconnect.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client_fixture.hpp"
#include "support/standin/frame.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using support::ClientFixture;

class SilentRelay : public ClientFixture {
 protected:
  void SetUp() override {
    relay_.SetRawMode(true);  // raw: pings go unanswered, and only what the test sends is sent
    ASSERT_FALSE(relay_.Start());
    ASSERT_FALSE(tmux_.StartServer());
    ASSERT_FALSE(tmux_.NewSession("tmb-ticker"));
    ASSERT_FALSE(tmux_.Tmux(
        {"send-keys", "-t", "=tmb-ticker:", "while :; do echo tick; sleep 0.1; done", "Enter"}));
  }

  static bool sendText(standin::Conn& c, const std::string& text) {
    return c.SendRaw(standin::MakeFrame(standin::kOpText, text));
  }

  // Reads frames until one carries output of the ticker; false after the time-out.
  static bool outputArrives(standin::Conn& c, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = c.NextFrame(100ms);
      if (f && f->opcode == standin::kOpText && OutputData(f->payload, "ticker")) return true;
    }
    return false;
  }
};

TEST_F(SilentRelay, TheReadDeadlineDropsItWhileOutputStillFlowsToIt) {
  auto t = support::FastTimings();
  t.pongWait = 2s;
  t.healthCheck = 60s;  // out of the way: the read deadline alone must act
  Start(relay_.Url(), "T", t);
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sendText(*conn, AttachMessage("ticker")));
  ASSERT_TRUE(outputArrives(*conn, 5s));

  // Each message moves the deadline: 3 seconds of them outlast one pongWait.
  auto lastSent = std::chrono::steady_clock::now();
  for (auto until = lastSent + 3s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(sendText(*conn, R"({"type":"detach"})"));
    lastSent = std::chrono::steady_clock::now();
  }
  EXPECT_FALSE(conn->WaitDisconnected(0ms)) << "dropped while the relay was still talking";

  // Now silence; the bridge's output keeps arriving meanwhile, and the connection still ends.
  EXPECT_TRUE(outputArrives(*conn, 1s));
  ASSERT_TRUE(conn->WaitDisconnected(5s));
  const auto silentFor = std::chrono::steady_clock::now() - lastSent;
  EXPECT_GE(silentFor, 2s - 100ms);
  EXPECT_LT(silentFor, 4s);

  // What the user sees: the reconnect notice only; a passed deadline is no read error, nor is the
  // end of the terminals the bridge closed with the connection.
  EXPECT_TRUE(logs_.WaitLog("Disconnected, reconnecting in 5s...", 10s));
  EXPECT_EQ(logs_.Count("Read error"), 0);
  EXPECT_EQ(logs_.Count("PTY read error"), 0);
  EXPECT_EQ(logs_.Count("Connection appears dead"), 0);

  // The session lives on and is offered again, and output flows after attaching once more.
  auto next = relay_.Accept(5s);
  ASSERT_TRUE(next);
  auto hello = next->NextFrame(5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(HelloSessions(hello->payload), std::vector<std::string>{"ticker"});
  ASSERT_TRUE(sendText(*next, AttachMessage("ticker")));
  EXPECT_TRUE(outputArrives(*next, 5s));
}

}  // namespace
}  // namespace faults
