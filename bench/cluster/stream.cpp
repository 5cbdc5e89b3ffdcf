// One stream across nodes: a fake bridge on node 2 writes 4 KiB output messages of one session
// as fast as its node takes them, and a page on node 1 (then one on node 2) views it; what the
// page gets, and what every node's and redis-server's CPU pay per MiB of it.
#include <filesystem>
#include <memory>
#include <thread>

#include "fake_bridge.hpp"
#include "page.hpp"
#include "parts.hpp"
#include "protocol/messages.hpp"
#include "seed.hpp"
#include "sign_in.hpp"
#include "stream/proc.hpp"
#include "support/tmux/wait.hpp"

namespace clusterbench {
namespace {

using namespace std::chrono_literals;
using relaybench::Clock;
using relaybench::FakeBridge;
using relaybench::Page;

constexpr std::string_view kSession = "flood";
constexpr std::size_t kChunkBytes = 4096;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kWarmUp = 500ms;

std::string chunk() {
  constexpr std::string_view line =
      "cluster stream line: the quick brown fox jumps over the lazy dog 0123456789 ABCDEF\r\n";
  std::string out;
  while (out.size() < kChunkBytes) out += line;
  out.resize(kChunkBytes);
  return out;
}

struct Cpu {
  std::array<std::optional<std::uint64_t>, kNodes> nodes;
  std::optional<std::uint64_t> redis;
};

Cpu cpuNow(ClusterRun& cluster) {
  Cpu c;
  for (int i = 0; i < kNodes; ++i) c.nodes[i] = bench::CpuTickNanos(cluster.Node(i).Pid());
  c.redis = bench::CpuTickNanos(cluster.RedisPid());
  return c;
}

double ms(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  return a && b ? double(*b - *a) / 1e6 : 0;
}

errs::Result<StreamRow> streamTo(relaybench::Loop& loop, ClusterRun& cluster,
                                 std::shared_ptr<FakeBridge> bridge, const std::string& cookie,
                                 int pageNode, double seconds) {
  auto page = loop.Call([&] {
    return std::make_shared<Page>(loop.Executor(), cluster.Node(pageNode).Port(), cookie);
  });
  struct Release {
    relaybench::Loop& loop;
    std::shared_ptr<Page>& page;
    ~Release() {
      loop.Call([this] { page->Close(); });
    }
  } release{loop, page};
  if (auto err = loop.Await(page->Connect())) return errs::Error::Wrap("the page", err);
  const std::string machine = loop.Call([&] { return bridge->MachineId(); });
  const bool shown = support::WaitUntil(
      [&] {
        return loop.Call([&] {
          auto m = page->Machine(std::string(relaybench::kFloodMachine));
          return m && m->online;
        });
      },
      20s);
  if (!shown) return errs::Error::New("the page did not see the streaming machine within 20 s");
  loop.Call([&] { page->Open(machine, std::string(kSession), 120, 30); });
  if (!support::WaitUntil([&] { return loop.Call([&] { return page->Count().resets > 0; }); },
                          20s)) {
    return errs::Error::New("the page's view of the stream did not open within 20 s: " +
                            loop.Call([&] { return page->LastError(); }));
  }
  const std::string message = protocol::Encode(protocol::NewMessage(
      protocol::TypeOutput, protocol::OutputPayload{std::string(kSession), chunk()}));
  if (!loop.Call([&] { return bridge->Stream(message, kChunkBytes, 0); })) {
    return errs::Error::New("the streaming bridge is not up");
  }
  std::this_thread::sleep_for(kWarmUp);
  const Cpu c0 = cpuNow(cluster);
  auto [bytes0, resets0, at0] = loop.Call(
      [&] { return std::tuple(page->Count().outputBytes, page->Count().resets, Clock::now()); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto [bytes1, resets1, at1] = loop.Call(
      [&] { return std::tuple(page->Count().outputBytes, page->Count().resets, Clock::now()); });
  const Cpu c1 = cpuNow(cluster);
  loop.Call([&] { bridge->StopStreaming(); });
  if (!support::WaitUntil([&] { return !loop.Call([&] { return bridge->Streaming(); }); }, 10s)) {
    return errs::Error::New("the streaming bridge's last write did not end within 10 s");
  }
  StreamRow row;
  row.seconds = std::chrono::duration<double>(at1 - at0).count();
  row.deliveredMiB = double(bytes1 - bytes0) / kMiB;
  row.resets = resets1 - resets0;
  for (int i = 0; i < kNodes; ++i) row.nodeCpuMs[i] = ms(c0.nodes[i], c1.nodes[i]);
  row.redisCpuMs = ms(c0.redis, c1.redis);
  // What is still on its way drains before the next run.
  std::this_thread::sleep_for(1s);
  return row;
}

}  // namespace

errs::Error MeasureStream(relaybench::Loop& loop, const Options& o, const std::string& dir,
                          Results& out) {
  const std::string data = dir + "/stream-data";
  std::filesystem::create_directories(data);
  auto accounts = relaybench::Seed(data, 0);
  if (!accounts) return accounts.error();
  ClusterRun cluster;
  if (auto err = cluster.Start(o.relay, o.redis, data, dir, "stream")) return err;
  auto cookie =
      loop.Await(relaybench::SignIn(cluster.Node(0).Port(), accounts->user, accounts->password));
  if (!cookie) return cookie.error();

  FakeBridge::Options bo;
  bo.port = cluster.Node(1).Port();
  bo.token = accounts->floodToken;
  bo.sessions = {std::string(kSession)};
  auto bridge = loop.Call([&] { return std::make_shared<FakeBridge>(loop.Executor(), bo); });
  struct Release {
    relaybench::Loop& loop;
    std::shared_ptr<FakeBridge>& bridge;
    ~Release() {
      loop.Call([this] { bridge->Close(); });
    }
  } release{loop, bridge};
  if (auto err = loop.Await(bridge->Connect())) return errs::Error::Wrap("the fake bridge", err);

  struct Run {
    std::string subject;
    int pageNode;
  };
  for (const Run& run :
       {Run{"page on node 1 - bridge on node 2", 0}, Run{"page and bridge on node 2", 1}}) {
    Progress("stream: " + run.subject + ", " + std::to_string(o.streamSeconds) + " s");
    auto row = streamTo(loop, cluster, bridge, *cookie, run.pageNode, o.streamSeconds);
    if (!row) return errs::Error::Wrap(run.subject, row.error());
    row->subject = run.subject;
    out.stream.push_back(*row);
    if (row->resets > 0) {
      out.notes.push_back("stream, " + run.subject + ": the page fell behind " +
                          std::to_string(row->resets) + " time(s) and was replayed");
    }
  }
  if (auto t = cluster.Troubles(); !t.empty()) out.notes.push_back("stream: " + t);
  return {};
}

}  // namespace clusterbench
