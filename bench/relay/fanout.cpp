// Streaming to viewers: one fake bridge writes 4 KiB output messages of one session, and K
// signed-in pages viewing that session read them; what each page gets, and what the relay's CPU
// and memory pay for it.
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "fake_bridge.hpp"
#include "page.hpp"
#include "parts.hpp"
#include "protocol/messages.hpp"
#include "stream/proc.hpp"
#include "support/tmux/wait.hpp"

namespace relaybench {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Measures what it costs the relay to copy one stream to several viewers. One streaming bridge is
// connected for the whole measurement, and for each viewer count a fresh set of pages connects,
// opens the session and reads while the bridge writes. Figures are differences between two
// snapshots taken on the loop, with CPU readings around them and memory sampled in between. The
// pages and the stream have to be wound up before the next count starts, because the same bridge
// and relay serve it.
constexpr std::string_view kSession = "flood";
// Passed to the bridge as the size of each message, so sent totals and pacing count terminal bytes
// and not the encoded message.
constexpr std::size_t kChunkBytes = 4096;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kWarmUp = 500ms;
constexpr auto kRssSample = 100ms;

// 4,096 bytes of printable lines, as a terminal program's output might be.
std::string chunk() {
  constexpr std::string_view line =
      "relay fan-out line: the quick brown fox jumps over the lazy dog 0123456789 ABCDEF\r\n";
  std::string out;
  while (out.size() < kChunkBytes) out += line;
  // The line is 83 bytes, so the loop stops at 50 lines, 4,150 bytes, and the cut leaves 49 whole
  // lines and 29 bytes of the next.
  out.resize(kChunkBytes);
  return out;
}

// Takes the list by value so the coroutine has its own pointers across its waits. Pages connect
// one after another, and the first failure ends the attempt.
asio::awaitable<errs::Error> connectAll(std::vector<std::shared_ptr<Page>> pages) {
  for (auto& page : pages) {
    if (auto err = co_await page->Connect()) co_return err;
  }
  co_return errs::Error();
}

// What the pages and the bridge have counted, at one moment.
struct Snapshot {
  // In the order of the page list, so the same index in two snapshots is the same page as long as
  // the list doesn't change between them.
  std::vector<std::uint64_t> pageBytes;
  std::uint64_t resets = 0;
  std::uint64_t sentBytes = 0;
  std::uint64_t attaches = 0;
  Clock::time_point at;
};

// Call it on the loop: no message is then handled between reading the first page's counter and the
// bridge's, and the numbers belong together.
Snapshot snapshot(const std::vector<std::shared_ptr<Page>>& pages, const FakeBridge& bridge) {
  Snapshot s;
  for (const auto& p : pages) {
    s.pageBytes.push_back(p->Count().outputBytes);
    s.resets += p->Count().resets;
  }
  s.sentBytes = bridge.Count().streamedBytes;
  s.attaches = bridge.Count().attaches;
  s.at = Clock::now();
  return s;
}

// Nanoseconds to milliseconds: from 1,000,000,000 to 1,250,000,000 gives 250. A missing reading
// gives 0, which then means unknown and not free.
double cpuMs(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  return before && after ? double(*after - *before) / 1e6 : 0;
}

class Fanout {
 public:
  Fanout(Loop& loop, RelayRun& relay, std::shared_ptr<FakeBridge> bridge, std::string cookie,
         bool binary)
      : loop_(loop),
        relay_(relay),
        bridge_(std::move(bridge)),
        cookie_(std::move(cookie)),
        binary_(binary) {}

  errs::Result<FanoutFigures> Run(int viewers, double seconds, double mibPerSecond,
                                  const std::string& message) {
    // Closes the pages on every return, including the error returns. After a successful run they
    // are already closed, and closing an empty list does nothing.
    struct Release {
      Fanout& self;
      ~Release() { self.closePages(); }
    } release{*this};
    if (auto err = openPages(viewers)) return err;

    FanoutFigures f;
    f.viewers = viewers;
    const pid_t relayPid = relay_.Pid();
    f.rssBeforeKiB = double(bench::RssKiB(relayPid).value_or(0));
    // A rate of 0 stays 0 and means back to back. At 2 MiB/s a 4,096-byte message is due about
    // every 1.95 ms.
    const bool started =
        loop_.Call([&] { return bridge_->Stream(message, kChunkBytes, mibPerSecond * kMiB); });
    if (!started) return errs::Error::New("the streaming bridge is not up");
    // Leaves the start of the stream out of the measured interval.
    std::this_thread::sleep_for(kWarmUp);

    // CPU is read before the first snapshot and again after the second, so the CPU interval
    // encloses the byte interval and no work for counted bytes is left out.
    const auto relay0 = bench::CpuTickNanos(relayPid);
    const auto bench0 = bench::CpuTickNanos(::getpid());
    const Snapshot s0 = loop_.Call([&] { return snapshot(pages_, *bridge_); });
    const auto end =
        s0.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    f.rssPeakKiB = f.rssBeforeKiB;
    while (Clock::now() < end) {
      // The shorter of the two, so the last sleep doesn't run past the end. Memory peaks that rise
      // and fall between two samples aren't seen.
      std::this_thread::sleep_for(std::min<Clock::duration>(kRssSample, end - Clock::now()));
      f.rssPeakKiB = std::max(f.rssPeakKiB, double(bench::RssKiB(relayPid).value_or(0)));
    }
    const Snapshot s1 = loop_.Call([&] { return snapshot(pages_, *bridge_); });
    const auto relay1 = bench::CpuTickNanos(relayPid);
    const auto bench1 = bench::CpuTickNanos(::getpid());
    loop_.Call([&] { bridge_->StopStreaming(); });
    // Stream refuses to start while an earlier write is pending, so without this wait the next
    // viewer count could fail. The outer check runs on this thread and asks the loop each time.
    if (!support::WaitUntil([&] { return !loop_.Call([&] { return bridge_->Streaming(); }); },
                            10s)) {
      return errs::Error::New("the streaming bridge's last write did not end within 10 s");
    }
    // Checked before any figure is worked out, since a relay that died would leave missing
    // readings that look like zero cost.
    if (!relay_.Running()) return errs::Error::New("the relay ended:\n" + relay_.LogTail());

    // Uses the time between the snapshots, which can be somewhat longer than the seconds asked
    // for, so rates match the bytes counted.
    f.seconds = std::chrono::duration<double>(s1.at - s0.at).count();
    f.sentMiB = double(s1.sentBytes - s0.sentBytes) / kMiB;
    // The slowest starts at the largest value so that the first page always replaces it.
    std::uint64_t slowest = std::numeric_limits<std::uint64_t>::max(), fastest = 0, total = 0;
    for (std::size_t i = 0; i < s0.pageBytes.size(); ++i) {
      const std::uint64_t got = s1.pageBytes[i] - s0.pageBytes[i];
      slowest = std::min(slowest, got);
      fastest = std::max(fastest, got);
      total += got;
    }
    // Summed over the pages: 4 viewers that each got 10 MiB make 40 MiB delivered, though the
    // bridge sent about 10 MiB.
    f.deliveredMiB = double(total) / kMiB;
    f.slowestPageMiB = double(slowest) / kMiB;
    f.fastestPageMiB = double(fastest) / kMiB;
    // The reset that answers each page's open came before the first snapshot, so these are further
    // resets during the stream.
    f.resets = s1.resets - s0.resets;
    f.attaches = s1.attaches - s0.attaches;
    f.relayCpuMs = cpuMs(relay0, relay1);
    f.benchCpuMs = cpuMs(bench0, bench1);

    closePages();
    std::this_thread::sleep_for(1s);  // the relay lets go of the pages' connections
    f.rssAfterKiB = double(bench::RssKiB(relayPid).value_or(0));
    return f;
  }

 private:
  errs::Error openPages(int viewers) {
    pages_ = loop_.Call([&] {
      std::vector<std::shared_ptr<Page>> pages;
      for (int i = 0; i < viewers; ++i) {
        pages.push_back(std::make_shared<Page>(loop_.Executor(), relay_.Port(), cookie_, binary_));
      }
      return pages;
    });
    if (auto err = loop_.Await(connectAll(pages_))) return errs::Error::Wrap("a page", err);
    const std::string machine = loop_.Call([&] { return bridge_->MachineId(); });
    loop_.Call([&] {
      for (auto& p : pages_) p->Open(machine, std::string(kSession), 120, 30);
    });
    // Each page's open is answered with a reset before its output.
    const bool open = support::WaitUntil(
        [&] {
          return loop_.Call([&] {
            return std::all_of(pages_.begin(), pages_.end(),
                               [](const auto& p) { return p->Count().resets > 0; });
          });
        },
        20s);
    if (!open) {
      const std::string error = loop_.Call([&] { return pages_.front()->LastError(); });
      return errs::Error::New("not every page had the session open within 20 s" +
                              (error.empty() ? std::string() : ": " + error));
    }
    return {};
  }

  void closePages() {
    // Clearing the list inside the call makes the list's references go away on the loop.
    loop_.Call([&] {
      for (auto& p : pages_) p->Close();
      pages_.clear();
    });
  }

  Loop& loop_;
  RelayRun& relay_;
  std::shared_ptr<FakeBridge> bridge_;
  std::string cookie_;
  bool binary_;
  std::vector<std::shared_ptr<Page>> pages_;  // used and released on the loop
};

}  // namespace

errs::Result<std::vector<FanoutFigures>> MeasureFanout(
    Loop& loop, RelayRun& relay, const Accounts& accounts, const std::string& cookie,
    const std::vector<int>& viewers, double seconds, double mibPerSecond, bool binary) {
  FakeBridge::Options options;
  options.port = relay.Port();
  options.token = accounts.floodToken;
  options.sessions = {std::string(kSession)};
  auto bridge = loop.Call([&] { return std::make_shared<FakeBridge>(loop.Executor(), options); });
  struct Release {
    Loop& loop;
    std::shared_ptr<FakeBridge>& bridge;
    ~Release() {
      loop.Call([this] {
        bridge->Close();
        bridge.reset();
      });
    }
  } release{loop, bridge};
  if (auto err = loop.Await(bridge->Connect())) {
    return errs::Error::Wrap("the streaming bridge", err);
  }

  const std::string data = chunk();
  const std::string message = protocol::Encode(protocol::NewMessage(
      protocol::TypeOutput, protocol::OutputPayload{std::string(kSession), data}));
  std::vector<FanoutFigures> out;
  Fanout fanout(loop, relay, bridge, cookie, binary);
  for (int k : viewers) {
    Progress("viewers: " + std::to_string(k) + " page(s) for " + std::to_string(seconds) + " s");
    auto f = fanout.Run(k, seconds, mibPerSecond, message);
    if (!f) return f.error();
    out.push_back(*f);
  }
  return out;
}

}  // namespace relaybench
