// Operating a relay node: SIGTERM stops accepting, closes every bridge and page with 1012
// "service restart" and exits 0; the real bridge dials the restarted relay again by itself.
#include <gtest/gtest.h>

#include "bridge_run.hpp"
#include "serve_fixture.hpp"
#include "support/tmux/private_tmux.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "alice-Pw-77c3 never logged";

TEST(RelayNode, SigtermClosesBridgesAndPagesWithServiceRestartAndTheyComeBack) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  std::string token = relay.AddMachine("box", "alice");
  std::string spare = relay.AddMachine("spare", "alice");
  relay.Start();
  auto bridge = faults::StartBridge(relay.URL(), token, faults::BridgeEnv());
  auto registered = bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s);
  ASSERT_TRUE(registered) << bridge->Text(faults::Stream::Err);
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  ASSERT_TRUE(page.WaitType("hello"));
  standin::TestClient fake;
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay.Port());
  o.target = "/ws/bridge?token=" + spare;
  ASSERT_FALSE(fake.Connect(relay.Port(), o, 10s));
  ASSERT_FALSE(fake.Write(
      R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h","os":"linux","sessions":[]}})",
      false, 5s));
  ASSERT_TRUE(fake.Read(10s));

  EXPECT_TRUE(relay.Stop());  // SIGTERM; exit status 0
  ASSERT_TRUE(page.WaitClosed(10s));
  EXPECT_EQ(page.Socket().CloseCode(), 1012);
  EXPECT_EQ(page.Socket().CloseReason(), "service restart");
  for (int i = 0; i < 100 && fake.CloseCode() == 0; ++i) (void)fake.Read(100ms);
  EXPECT_EQ(fake.CloseCode(), 1012);
  EXPECT_EQ(fake.CloseReason(), "service restart");
  // The real bridge heard the restart, and comes back to the relay started again.
  EXPECT_TRUE(
      bridge->WaitLine(faults::Stream::Err, "The relay is restarting, reconnecting now", 0, 10s))
      << bridge->Text(faults::Stream::Err);
  relay.Start();
  EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", *registered + 1, 30s))
      << bridge->Text(faults::Stream::Err);
}

}  // namespace
