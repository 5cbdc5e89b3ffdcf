// Idle bridges spread over the nodes: the relay benchmark's fleet of fake bridges, one fleet of
// idlePerNode for each node (in a child process each), all up at once and pinging every 30 s as
// the real bridge does; each node's and
// redis-server's memory with them, and whether they all stay up.
#include <filesystem>
#include <memory>
#include <thread>

#include "fleet_holder.hpp"
#include "parts.hpp"
#include "seed.hpp"
#include "stream/proc.hpp"
#include "support/tmux/wait.hpp"

namespace clusterbench {
namespace {

using namespace std::chrono_literals;
double kib(pid_t pid) {
  return double(bench::RssKiB(pid).value_or(0));
}

}  // namespace

errs::Error MeasureIdle(relaybench::Loop& /*loop: the fleets have their own*/, const Options& o,
                        const std::string& dir, Results& out) {
  const std::string data = dir + "/idle-data";
  std::filesystem::create_directories(data);
  Progress("idle: seeding " + std::to_string(kNodes * o.idlePerNode) + " machines");
  auto accounts = relaybench::Seed(data, kNodes * o.idlePerNode);
  if (!accounts) return accounts.error();
  ClusterRun cluster;
  if (auto err = cluster.Start(o.relay, o.redis, data, dir, "idle")) return err;

  IdleFigures f;
  f.perNode = o.idlePerNode;
  f.idleSeconds = o.idleSeconds;
  for (int i = 0; i < kNodes; ++i) f.rssBaseKiB[i] = kib(cluster.Node(i).Pid());
  f.redisRssBaseKiB = kib(cluster.RedisPid());

  Progress("idle: " + std::to_string(o.idlePerNode) + " fake bridges on each of " +
           std::to_string(kNodes) + " nodes, each node's held by a child process");
  std::array<FleetHolder, kNodes> holders;
  for (int i = 0; i < kNodes; ++i) {
    const auto from = accounts->idleTokens.begin() + i * o.idlePerNode;
    if (auto err = holders[i].Start(cluster.Node(i).Port(),
                                    std::vector<std::string>(from, from + o.idlePerNode), dir,
                                    "idle-" + std::to_string(i + 1))) {
      return err;
    }
  }
  struct Release {
    std::array<FleetHolder, kNodes>& holders;
    ~Release() {
      for (auto& h : holders) h.Stop();
    }
  } release{holders};
  std::array<HeldTally, kNodes> t;
  const bool settled = support::WaitUntil(
      [&] {
        bool all = true;
        for (int i = 0; i < kNodes; ++i) {
          auto tally = holders[i].Tally();
          if (tally) t[i] = *tally;
          all = all && tally && tally->settledSeconds;
        }
        return all;
      },
      std::chrono::seconds(60 + o.idlePerNode / 50));
  for (int i = 0; i < kNodes; ++i) {
    f.up[i] = static_cast<int>(t[i].up);
    f.gaveUp += static_cast<int>(t[i].gaveUp);
    f.connectSeconds = std::max(f.connectSeconds, t[i].settledSeconds.value_or(0));
  }
  if (!settled) return errs::Error::New("the fake bridges did not all settle in time");
  std::this_thread::sleep_for(2s);  // the nodes' first presence writes of them are done
  for (int i = 0; i < kNodes; ++i) f.rssUpKiB[i] = kib(cluster.Node(i).Pid());
  f.redisRssUpKiB = kib(cluster.RedisPid());

  std::array<std::optional<std::uint64_t>, kNodes> cpu0;
  for (int i = 0; i < kNodes; ++i) cpu0[i] = bench::CpuTickNanos(cluster.Node(i).Pid());
  const auto redis0 = bench::CpuTickNanos(cluster.RedisPid());
  Progress("idle: " + std::to_string(o.idleSeconds) + " s");
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  for (int i = 0; i < kNodes; ++i) {
    const auto c = bench::CpuTickNanos(cluster.Node(i).Pid());
    f.idleCpuMs[i] = c && cpu0[i] ? double(*c - *cpu0[i]) / 1e6 : 0;
    f.rssIdleKiB[i] = kib(cluster.Node(i).Pid());
  }
  const auto redis1 = bench::CpuTickNanos(cluster.RedisPid());
  f.redisIdleCpuMs = redis0 && redis1 ? double(*redis1 - *redis0) / 1e6 : 0;
  f.redisRssIdleKiB = kib(cluster.RedisPid());
  // A tally a second is printed: the next one counts every bridge after the idle time.
  std::this_thread::sleep_for(1500ms);
  for (auto& h : holders) f.stillUp += static_cast<int>(h.Tally().value_or(HeldTally{}).up);
  out.idle = f;
  if (auto tr = cluster.Troubles(); !tr.empty()) out.notes.push_back("idle: " + tr);
  return {};
}

}  // namespace clusterbench
