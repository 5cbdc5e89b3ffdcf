// One tmux command never answers (a stand-in tmux on PATH hangs on it): the real bridge kills it
// at its time limit with a log line, and meanwhile the connection stays healthy and another
// session streams; later commands work again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/tmux_stand_in.hpp"
#include "support/tmux/wait.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;

TEST(HungTmux, CommandIsKilledAtItsLimitWhileEverythingElseGoesOn) {
  support::PrivateTmux tmux;
  standin::Relay relay;
  ASSERT_FALSE(relay.Start());
  ASSERT_FALSE(tmux.StartServer());
  ASSERT_FALSE(tmux.NewSession("tmb-ticker"));

  // Every tmux command goes to the real tmux, except the creation of "tmb-hang".
  support::TempDir stub;
  ASSERT_FALSE(support::WriteTmuxStandIn(stub.Path(), "*new-session*tmb-hang*", "exec sleep 60"));
  const char* path = std::getenv("PATH");
  auto env = WithEnv(BridgeEnv(), "PATH", stub.Path() + ":" + (path ? path : ""));

  auto bridge = StartBridge(relay.Url(), "tok", env);
  ASSERT_GT(bridge->Pid(), 0) << bridge->StartError();
  auto log = [&] { return "bridge stderr:\n" + bridge->Text(Stream::Err); };
  auto conn = relay.Accept(15s);
  ASSERT_TRUE(conn) << log();
  ASSERT_TRUE(ReadHello(*conn, 10s));
  ASSERT_TRUE(conn->Send(AttachMessage("ticker")));
  ASSERT_TRUE(
      conn->Send(InputMessage("ticker", "while :; do echo tick$((n+=1)); sleep 0.2; done\r")));
  ASSERT_TRUE(OutputShows(*conn, "ticker", "tick1", 10s)) << log();

  const auto sentAt = Clock::now();
  ASSERT_TRUE(conn->Send(SessionCreateMessage("hang")));
  // While the command hangs: output streams and pings are answered on the same connection.
  // The ticks go on through the rounds, however fast a loaded machine runs the ticker.
  std::string ticks;
  long firstRound = -1;
  for (int round = 0; round < 8; ++round) {
    std::string tag = "r";
    tag += std::to_string(round);
    ASSERT_TRUE(conn->Ping(tag));
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      if (auto msg = conn->Receive(100ms)) ticks += OutputData(*msg, "ticker").value_or("");
    }
    EXPECT_EQ(conn->NextPong(10s), tag);
    if (round == 0) firstRound = LargestNumberAfter(ticks, "tick");
  }
  EXPECT_GT(LargestNumberAfter(ticks, "tick"), firstRound) << ticks;

  auto killed = bridge->WaitLine(Stream::Err, "Killed tmux ", 0, 15s);
  ASSERT_TRUE(killed) << log();
  const Line line = bridge->Lines(Stream::Err)[*killed];
  EXPECT_NE(line.text.find("new-session"), std::string::npos) << line.text;
  EXPECT_TRUE(line.text.ends_with(": no answer within 10s")) << line.text;
  EXPECT_GE(line.at - sentAt, 9500ms);
  EXPECT_TRUE(
      bridge->WaitLine(Stream::Err, "Failed to create session hang: timed out after 10 s", 0, 15s))
      << log();

  // The next command works, on the same connection.
  ASSERT_TRUE(conn->Send(SessionCreateMessage("after")));
  EXPECT_TRUE(support::WaitUntil([&] { return tmux.HasSession("tmb-after"); }, 15s)) << log();
  EXPECT_EQ(relay.Connections(), 1u);

  ASSERT_TRUE(bridge->Signal(SIGTERM));
  EXPECT_TRUE(bridge->Wait(10s));
}

}  // namespace
}  // namespace faults
