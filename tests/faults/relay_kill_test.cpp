// The relay's process dies (SIGKILL) again and again while a session streams output to it: each
// time the real bridge waits its 5 seconds, dials again, says hello with every session, and the
// sessions (and the programs in them) live on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/tmux/private_tmux.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr int kKills = 20;
const std::string kToken = "tok-KILLED-RELAY-7f3a";
// Prints tick1, tick2, ... ten times a second, for as long as the session lives.
const std::string kTicker = "i=0; while :; do i=$((i+1)); echo tick$i; sleep 0.1; done";

// One life of the stand-in relay program.
class StandinProcess {
 public:
  explicit StandinProcess(uint16_t port)
      : child_(std::vector<std::string>{STANDIN_RELAY_BINARY, "--port", std::to_string(port)},
               WithEnv(BridgeEnv(), "STANDIN_DEBUG", std::nullopt)) {}

  Child& child() { return child_; }

  // The port it listens on, once it does; 0 when it did not start.
  uint16_t WaitListening() {
    auto at = child_.WaitLine(Stream::Out, "listening ", 0, 10s);
    if (!at) return 0;
    return static_cast<uint16_t>(std::stoi(child_.Lines(Stream::Out)[*at].text.substr(10)));
  }

  bool Send(const std::string& text) { return child_.Write("send " + text + "\n"); }

  // The next line at or after from that starts with prefix.
  std::optional<std::size_t> Next(std::string_view prefix, std::size_t from,
                                  std::chrono::milliseconds timeout) {
    return child_.WaitLineIf(
        Stream::Out, [&](const Line& l) { return l.text.starts_with(prefix); }, from, timeout);
  }

  Line At(std::size_t i) { return child_.Lines(Stream::Out)[i]; }

 private:
  Child child_;
};

std::string messageText(const Line& l) {
  // "message ID TEXT"
  auto space = l.text.find(' ', 8);
  return space == std::string::npos ? "" : l.text.substr(space + 1);
}

class RelayKilled : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmux_.StartServer());
    for (const char* name : {"tmb-ticker", "tmb-idle", "tmb-other"}) {
      ASSERT_FALSE(tmux_.NewSession(name)) << name;
    }
    ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-ticker:", kTicker, "Enter"}));
    auto pid = tmux_.TmuxOutput({"display-message", "-p", "-t", "=tmb-ticker:", "#{pane_pid}"});
    ASSERT_TRUE(pid.ok());
    tickerPid_ = *pid;
  }

  // The bridge's stdout and stderr, for failure messages.
  std::string bridgeOutput() const {
    return bridge_ ? "bridge stdout:\n" + bridge_->Text(Stream::Out) + "bridge stderr:\n" +
                         bridge_->Text(Stream::Err)
                   : "";
  }

  support::PrivateTmux tmux_;
  std::string tickerPid_;
  std::unique_ptr<Child> bridge_;
};

TEST_F(RelayKilled, TwentyTimesWhileOutputFlowsAndTheBridgeComesBackEachTimeAfterFiveSeconds) {
  auto relay = std::make_unique<StandinProcess>(0);
  const uint16_t port = relay->WaitListening();
  ASSERT_NE(port, 0) << relay->child().Text(Stream::Err);

  bridge_ = StartBridge("ws://127.0.0.1:" + std::to_string(port), kToken, BridgeEnv());
  ASSERT_GT(bridge_->Pid(), 0) << bridge_->StartError();

  const std::vector<std::string> all = {"idle", "other", "ticker"};
  long lastTick = -1;
  Clock::time_point killedAt{};
  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("after " + std::to_string(round) + " kills");
    auto connected = relay->Next("connected ", 0, 15s);
    ASSERT_TRUE(connected) << bridgeOutput();
    if (round > 0) {
      // Measured from just before the kill: the bridge cannot have noticed any earlier.
      auto gap = relay->At(*connected).at - killedAt;
      EXPECT_GE(gap, 5s);
      EXPECT_LT(gap, 10s);
    }

    // The first message of every connection is a fresh hello listing every session.
    auto first = relay->Next("message ", *connected, 10s);
    ASSERT_TRUE(first) << bridgeOutput();
    auto sessions = HelloSessions(messageText(relay->At(*first)));
    ASSERT_TRUE(sessions) << relay->At(*first).text;
    std::sort(sessions->begin(), sessions->end());
    EXPECT_EQ(*sessions, all);

    // Terminals do not survive a connection: attach again and watch live output arrive.
    ASSERT_TRUE(relay->Send(AttachMessage("ticker", 80, 24)));
    std::size_t from = *first + 1;
    int outputs = 0;
    long tick = -1;
    while (outputs < 3) {
      auto next = relay->Next("message ", from, 10s);
      ASSERT_TRUE(next) << "output stopped after " << outputs << " messages\n" << bridgeOutput();
      from = *next + 1;
      if (auto data = OutputData(messageText(relay->At(*next)), "ticker")) {
        ++outputs;
        tick = std::max(tick, LargestNumberAfter(*data, "tick"));
      }
    }
    // The program in the session kept counting through the outage.
    EXPECT_GT(tick, lastTick);
    lastTick = tick;

    auto names = tmux_.SessionNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tmb-idle", "tmb-other", "tmb-ticker"}));
    if (round == kKills) break;

    killedAt = Clock::now();
    ASSERT_TRUE(relay->child().Signal(SIGKILL));
    auto status = relay->child().Wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // Back on the same port at once, well within the bridge's pause.
    relay = std::make_unique<StandinProcess>(port);
    ASSERT_EQ(relay->WaitListening(), port) << relay->child().Text(Stream::Err);
  }

  // The same shell has run in the session all along.
  auto pid = tmux_.TmuxOutput({"display-message", "-p", "-t", "=tmb-ticker:", "#{pane_pid}"});
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, tickerPid_);

  ASSERT_TRUE(bridge_->Running()) << bridgeOutput();
  ASSERT_TRUE(bridge_->Signal(SIGTERM));
  auto status = bridge_->Wait(10s);
  ASSERT_TRUE(status) << bridgeOutput();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridgeOutput();

  // What the user saw: one "Connected!" per connection, one reconnect notice per kill, and no
  // failed dial, since the relay was always back before the pause was over.
  const std::string out = bridge_->Text(Stream::Out);
  std::size_t connectedLines = 0;
  for (const auto& l : bridge_->Lines(Stream::Out)) connectedLines += l.text == "Connected!";
  EXPECT_EQ(connectedLines, static_cast<std::size_t>(kKills + 1)) << bridgeOutput();
  EXPECT_EQ(CountLog(*bridge_, "Disconnected, reconnecting in 5s..."),
            static_cast<std::size_t>(kKills))
      << bridgeOutput();
  EXPECT_EQ(CountLog(*bridge_, "Connection failed: "), 0u) << bridgeOutput();
  EXPECT_EQ(CountLog(*bridge_, "Connecting to 127.0.0.1:" + std::to_string(port)),
            static_cast<std::size_t>(kKills + 1));
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(bridge_->Text(Stream::Err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace faults
