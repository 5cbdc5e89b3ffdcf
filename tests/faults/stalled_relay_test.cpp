// The relay stops reading while a session prints without end: the real bridge stops reading its
// terminals once its queue holds its budget instead of piling output up, keeps handling the
// relay's messages and keystrokes, and the write deadline ends the stuck connection; after the
// reconnect everything works again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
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

const std::string kToken = "tok-STALLED-RELAY-90be";
const std::string kWriteTimeout = "Write error: i/o timeout: write took longer than 10s";

// Well below what a bridge that queued everything the flood printed would need after seconds.
#ifdef FAULTS_SANITIZED
constexpr long kResidentLimitKiB = 512 * 1024;  // the sanitizers' own bookkeeping is large
#else
constexpr long kResidentLimitKiB = 64 * 1024;
#endif

class StalledRelay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start());
    ASSERT_FALSE(tmux_.StartServer());
    ASSERT_FALSE(tmux_.NewSession("tmb-flood"));
    ASSERT_FALSE(tmux_.NewSession("tmb-quiet"));
  }

  std::string paneCommand(const std::string& name) {
    auto out = tmux_.TmuxOutput(
        {"display-message", "-p", "-t", "=tmb-" + name + ":", "#{pane_current_command}"});
    if (!out.ok()) return "";
    std::string cmd = *out;
    while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    return cmd;
  }

  // What the pane shows now, for a failure's message.
  std::string paneText(const std::string& name) {
    auto out = tmux_.TmuxOutput({"capture-pane", "-p", "-t", "=tmb-" + name + ":"});
    return out.ok() ? "pane " + name + ":\n" + *out : "pane " + name + ": not captured\n";
  }

  std::string bridgeOutput() const {
    return "bridge stdout:\n" + bridge_->Text(Stream::Out) + "bridge stderr:\n" +
           bridge_->Text(Stream::Err);
  }

  support::PrivateTmux tmux_;
  standin::Relay relay_;
  std::unique_ptr<Child> bridge_;
};

TEST_F(StalledRelay, OutputPausesMemoryStaysBoundedAndTheWriteDeadlineEndsTheConnection) {
  bridge_ = StartBridge(relay_.Url(), kToken, BridgeEnv());
  ASSERT_GT(bridge_->Pid(), 0) << bridge_->StartError();
  auto conn = relay_.Accept(15s);
  ASSERT_TRUE(conn) << bridgeOutput();
  ASSERT_EQ(ReadHello(*conn, 10s), (std::vector<std::string>{"flood", "quiet"}));

  ASSERT_TRUE(conn->Send(AttachMessage("quiet")));
  ASSERT_TRUE(OutputShows(*conn, "quiet", "", 10s));
  ASSERT_TRUE(conn->Send(AttachMessage("flood")));
  // The shell computes the number, so the echo of the typed line alone cannot match.
  ASSERT_TRUE(conn->Send(InputMessage("flood", "yes $((6*7))flood\r")));
  ASSERT_TRUE(OutputShows(*conn, "flood", "42flood", 10s)) << bridgeOutput();

  const auto stalledAt = Clock::now();
  ASSERT_TRUE(conn->StallReading(true));

  // The writer is stuck behind full socket buffers and the queue fills; the relay's messages are
  // still read and handled, and keystrokes still reach the terminals.
  std::this_thread::sleep_for(1s);
  const std::string marker = tmux_.Dir() + "/typed-while-stalled";
  ASSERT_TRUE(conn->Send(SessionCreateMessage("during")));
  ASSERT_TRUE(conn->Send(InputMessage("quiet", "touch " + marker + "\r")));
  EXPECT_TRUE(support::WaitUntil([&] { return tmux_.HasSession("tmb-during"); }, 5s));
  struct stat st {};
  EXPECT_TRUE(support::WaitUntil([&] { return ::stat(marker.c_str(), &st) == 0; }, 5s));
  EXPECT_EQ(CountLog(*bridge_, "Write error: "), 0u) << "the connection ended too early";

  // Memory sampled until the write deadline ends the connection.
  long peakKiB = 0;
  std::optional<std::size_t> timedOut;
  while (!timedOut && Clock::now() - stalledAt < 40s) {
    if (auto kib = ResidentKiB(bridge_->Pid())) peakKiB = std::max(peakKiB, *kib);
    timedOut = bridge_->WaitLineIf(
        Stream::Err,
        [](const Line& l) { return LogText(l.text).value_or("").starts_with("Write error: "); }, 0,
        100ms);
  }
  ASSERT_TRUE(timedOut) << bridgeOutput();
  EXPECT_EQ(LogText(bridge_->Lines(Stream::Err)[*timedOut].text), kWriteTimeout);
  EXPECT_GE(bridge_->Lines(Stream::Err)[*timedOut].at - stalledAt, 10s);
  EXPECT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, kResidentLimitKiB);
  EXPECT_TRUE(bridge_->WaitLine(Stream::Err, "Disconnected, reconnecting in 5s...", *timedOut, 5s));

  // The flood never stopped: the terminals outlived the connection.
  EXPECT_EQ(paneCommand("flood"), "yes");
  ASSERT_TRUE(conn->Drop());

  auto again = relay_.Accept(15s);
  ASSERT_TRUE(again) << bridgeOutput();
  EXPECT_EQ(ReadHello(*again, 10s), (std::vector<std::string>{"during", "flood", "quiet"}));
  ASSERT_TRUE(again->Send(AttachMessage("flood")));
  ASSERT_TRUE(OutputShows(*again, "flood", "42flood", 10s));
  ASSERT_TRUE(again->Send(InputMessage("flood", "\x03")));
  ASSERT_TRUE(again->Send(InputMessage("flood", "echo $((6*7))BACK\r")));
  // A loaded machine takes a while to stop the flood and draw what tmux still holds of it.
  EXPECT_TRUE(OutputShows(*again, "flood", "42BACK", 30s)) << paneText("flood") << bridgeOutput();

  ASSERT_TRUE(bridge_->Running()) << bridgeOutput();
  ASSERT_TRUE(bridge_->Signal(SIGTERM));
  auto status = bridge_->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridgeOutput();
  EXPECT_EQ(bridge_->Text(Stream::Out).find(kToken), std::string::npos);
  EXPECT_EQ(bridge_->Text(Stream::Err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace faults
