// A relay that stops reading and keeps asking: the real bridge's memory stays bounded whatever it
// sends. Repeated attaches of a session with megabytes of history replace the replay still
// waiting instead of piling up replays, and a flood of pings while a large write is stuck cannot
// pile up pongs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;

// The bridge's resident memory stays below this. A replay of the session below is about 8 MiB
// of JSON: one being written, one waiting and one being built fit, a few dozen do not.
#ifdef FAULTS_SANITIZED
constexpr long kResidentLimitKiB = 768 * 1024;  // the sanitizers' own bookkeeping is large
#else
constexpr long kResidentLimitKiB = 64 * 1024;
#endif

class MemoryBound : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start());
    ASSERT_FALSE(tmux_.StartServer());
    ASSERT_FALSE(tmux_.Tmux({"set-option", "-g", "history-limit", "50000"}));
    ASSERT_FALSE(tmux_.NewSession("tmb-big"));
    // About 5 MB of coloured history.
    ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-big:",
                             "for i in $(seq 40000); do printf '\\033[3%dm%s %06d\\033[0m\\n' "
                             "$((i%8)) xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                             "xxxxxxxxxxxxxxxxxxxxxxxx $i; done; echo FILLED",
                             "Enter"}));
    for (int i = 0; i < 600; ++i) {
      auto size = tmux_.TmuxOutput({"display-message", "-p", "-t", "=tmb-big:", "#{history_size}"});
      if (size && std::stol(*size) >= 39000) break;
      std::this_thread::sleep_for(100ms);
    }
    bridge_ = StartBridge(relay_.Url(), "tok", BridgeEnv());
    ASSERT_GT(bridge_->Pid(), 0) << bridge_->StartError();
    conn_ = relay_.Accept(15s);
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(ReadHello(*conn_, 10s));
    ASSERT_TRUE(conn_->Send(AttachMessage("big")));
    ASSERT_TRUE(OutputShows(*conn_, "big", "FILLED", 30s)) << log();
  }

  // Samples the bridge's memory while `during` runs, every 50 ms, for the given time.
  long peakWhile(std::chrono::milliseconds length, const std::function<void()>& during) {
    long peak = 0;
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      during();
      if (auto kib = ResidentKiB(bridge_->Pid())) peak = std::max(peak, *kib);
      std::this_thread::sleep_for(50ms);
    }
    return peak;
  }

  std::string log() const { return "bridge stderr:\n" + bridge_->Text(Stream::Err); }

  support::PrivateTmux tmux_;
  standin::Relay relay_;
  std::unique_ptr<Child> bridge_;
  std::shared_ptr<standin::Conn> conn_;
};

TEST_F(MemoryBound, RepeatedAttachesWhileTheRelayDoesNotRead) {
  ASSERT_TRUE(conn_->StallReading(true));
  // Under the 10-second write deadline, which then ends the stuck connection.
  const long peak = peakWhile(8s, [&] { conn_->Send(AttachMessage("big")); });
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kResidentLimitKiB) << log();
  RecordProperty("peak_rss_kib", std::to_string(peak));
}

TEST_F(MemoryBound, PingFloodWhileALargeWriteIsStuck) {
  ASSERT_TRUE(conn_->StallReading(true));
  ASSERT_TRUE(conn_->Send(AttachMessage("big")));
  std::this_thread::sleep_for(1s);  // the replay's write is now stuck on full socket buffers
  const std::string payload(125, 'p');
  const long peak = peakWhile(7s, [&] {
    for (int i = 0; i < 200; ++i) conn_->Ping(payload);
  });
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kResidentLimitKiB) << log();
  RecordProperty("peak_rss_kib", std::to_string(peak));
}

}  // namespace
}  // namespace faults
