// The bridge's own process dies (SIGKILL) while remote users are attached: the sessions stay with
// the tmux server, and a new bridge lists them and attaches them again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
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

const std::string kToken = "tok-KILLED-BRIDGE-51c0";
const std::vector<std::string> kSessions = {"a", "b"};

class BridgeKilled : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start());
    ASSERT_FALSE(tmux_.StartServer());
    for (const auto& name : kSessions) ASSERT_FALSE(tmux_.NewSession("tmb-" + name));
  }

  std::unique_ptr<Child> startBridge() {
    auto bridge = StartBridge(relay_.Url(), kToken, BridgeEnv());
    EXPECT_GT(bridge->Pid(), 0) << bridge->StartError();
    return bridge;
  }

  // The bridge's next connection, once its hello listed exactly the sessions.
  std::shared_ptr<standin::Conn> nextConnection(Child& bridge) {
    auto conn = relay_.Accept(15s);
    EXPECT_TRUE(conn) << bridge.Text(Stream::Err);
    if (!conn) return nullptr;
    auto hello = ReadHello(*conn, 10s);
    EXPECT_EQ(hello, kSessions);
    return hello == kSessions ? conn : nullptr;
  }

  // Attaches every session and proves each one takes input and shows the result.
  void attachAndType(standin::Conn& conn, const std::string& mark) {
    for (const auto& name : kSessions) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(conn.Send(AttachMessage(name, 80, 24)));
      // The client is up once the first output arrives.
      ASSERT_TRUE(OutputShows(conn, name, "", 10s));
      ASSERT_TRUE(support::WaitUntil([&] { return clients(name) == 1; }));
      // The shell computes the number, so the echo of the typed line alone cannot match.
      ASSERT_TRUE(conn.Send(InputMessage(name, "echo $((6*7))" + mark + name + "\r")));
      EXPECT_TRUE(OutputShows(conn, name, "42" + mark + name, 10s));
    }
  }

  // How many tmux clients the session has.
  int clients(const std::string& name) {
    auto out = tmux_.TmuxOutput({"list-clients", "-t", "=tmb-" + name, "-F", "x"});
    return out.ok() ? static_cast<int>(std::count(out->begin(), out->end(), 'x')) : -1;
  }

  support::PrivateTmux tmux_;
  standin::Relay relay_;
};

TEST_F(BridgeKilled, ANewBridgeListsTheSameSessionsAndAttachesThemAgain) {
  auto first = startBridge();
  auto conn = nextConnection(*first);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(first->WaitLine(Stream::Out, "Connected!", 0, 10s));
  attachAndType(*conn, "FIRST");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(first->Signal(SIGKILL));
  auto status = first->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(conn->WaitDisconnected(10s));

  // Nothing of the sessions is lost; the clients of the dead bridge lose their terminals and go.
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-a", "tmb-b"}));
  for (const auto& name : kSessions) {
    EXPECT_TRUE(support::WaitUntil([&] { return clients(name) == 0; }, 10s))
        << name << " still has " << clients(name) << " clients";
  }

  auto second = startBridge();
  auto again = nextConnection(*second);
  ASSERT_TRUE(again);
  ASSERT_TRUE(second->WaitLine(Stream::Out, "Connected!", 0, 10s));
  EXPECT_TRUE(second->Text(Stream::Out)
                  .starts_with("Tamberlo Bridge v0.5.1\n====================\nServer: " +
                               relay_.Url() + "\nSessions: 2\n  \u2022 a\n  \u2022 b\n\n"))
      << second->Text(Stream::Out);
  attachAndType(*again, "AGAIN");
  if (HasFatalFailure()) return;

  // The first session's output still holds what was typed into it before the kill.
  auto screen = tmux_.TmuxOutput({"capture-pane", "-p", "-t", "=tmb-a:"});
  ASSERT_TRUE(screen.ok());
  EXPECT_NE(screen->find("42FIRSTa"), std::string::npos) << *screen;

  ASSERT_TRUE(second->Signal(SIGTERM));
  status = second->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  for (Child* bridge : {first.get(), second.get()}) {
    EXPECT_EQ(bridge->Text(Stream::Out).find(kToken), std::string::npos);
    EXPECT_EQ(bridge->Text(Stream::Err).find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace faults
