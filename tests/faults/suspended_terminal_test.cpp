// A remote user suspends a session's tmux client (C-b C-z) and pastes into it: that terminal
// stops taking input for good. The real bridge isolates it: another session keeps streaming, the
// relay's commands are still carried out, the stuck terminal is closed, and when the relay drops
// the connection the bridge says so at once and dials again five seconds later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;

TEST(SuspendedTerminal, IsIsolatedAndClosedWhileEverythingElseGoesOn) {
  support::PrivateTmux tmux;
  standin::Relay relay;
  ASSERT_FALSE(relay.Start());
  ASSERT_FALSE(tmux.StartServer());
  ASSERT_FALSE(tmux.NewSession("tmb-stuck"));
  ASSERT_FALSE(tmux.NewSession("tmb-ticker"));
  auto bridge = StartBridge(relay.Url(), "tok", BridgeEnv());
  ASSERT_GT(bridge->Pid(), 0) << bridge->StartError();
  auto log = [&] { return "bridge stderr:\n" + bridge->Text(Stream::Err); };

  auto conn = relay.Accept(15s);
  ASSERT_TRUE(conn) << log();
  ASSERT_EQ(ReadHello(*conn, 10s), (std::vector<std::string>{"stuck", "ticker"}));
  ASSERT_TRUE(conn->Send(AttachMessage("ticker")));
  ASSERT_TRUE(
      conn->Send(InputMessage("ticker", "while :; do echo tick$((n+=1)); sleep 0.2; done\r")));
  ASSERT_TRUE(OutputShows(*conn, "ticker", "tick1", 10s)) << log();
  ASSERT_TRUE(conn->Send(AttachMessage("stuck")));
  // A command's output shows that the new client is there and passes keys on.
  ASSERT_TRUE(conn->Send(InputMessage("stuck", "echo READY-$((6*7))\r")));
  ASSERT_TRUE(OutputShows(*conn, "stuck", "READY-42", 10s)) << log();

  // Suspend the client, then paste about 90 KB into it. The keys go apart, as typed: tmux takes
  // a key that comes within a millisecond of the one before (the end of that command's line,
  // say) for part of a paste, and runs no binding for it. So C-z goes once tmux shows the client
  // in its prefix, however long the two keys take through a loaded bridge.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn->Send(InputMessage("stuck", "\x02")));
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        auto prefix =
            tmux.TmuxOutput({"list-clients", "-t", "=tmb-stuck", "-F", "#{client_prefix}"});
        return prefix && *prefix == "1\n";
      },
      15s))
      << log();
  ASSERT_TRUE(conn->Send(InputMessage("stuck", "\x1a")));
  std::this_thread::sleep_for(100ms);
  const std::string line(1023, 'p');
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(conn->Send(InputMessage("stuck", line + "\r")));

  // The other session streams on, and a new session is still made.
  ASSERT_TRUE(conn->Send(SessionCreateMessage("later")));
  EXPECT_TRUE(support::WaitUntil([&] { return tmux.HasSession("tmb-later"); }, 15s)) << log();
  std::string ticks;
  const auto until = Clock::now() + 30s;
  while (LargestNumberAfter(ticks, "tick") <= 1 && Clock::now() < until) {
    if (auto msg = conn->Receive(100ms)) ticks += OutputData(*msg, "ticker").value_or("");
  }
  EXPECT_GT(LargestNumberAfter(ticks, "tick"), 1) << ticks;

  // The stuck terminal is closed once it has taken nothing for ten seconds; the session stays.
  EXPECT_TRUE(bridge->WaitLine(Stream::Err, "Closing the terminal of stuck: ", 0, 20s)) << log();
  EXPECT_TRUE(tmux.HasSession("tmb-stuck"));

  // The relay drops the connection: "Disconnected" at once, the next dial five seconds later.
  const auto droppedAt = Clock::now();
  ASSERT_TRUE(conn->Drop());
  auto disconnected = bridge->WaitLine(Stream::Err, "Disconnected, reconnecting in 5s...", 0, 5s);
  ASSERT_TRUE(disconnected) << log();
  EXPECT_LT(bridge->Lines(Stream::Err)[*disconnected].at - droppedAt, 1s);
  auto again = relay.Accept(15s);
  ASSERT_TRUE(again) << log();
  EXPECT_GE(Clock::now() - droppedAt, 4500ms);
  EXPECT_EQ(ReadHello(*again, 10s), (std::vector<std::string>{"later", "stuck", "ticker"}));

  ASSERT_TRUE(bridge->Signal(SIGTERM));
  auto status = bridge->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
}

}  // namespace
}  // namespace faults
