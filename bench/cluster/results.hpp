// The figures the cluster benchmark measures, one struct per part of its report.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster_run.hpp"
#include "stream/stats.hpp"

namespace clusterbench {

// Keystroke to echo through the real bridge and tmux, milliseconds.
struct EchoRow {
  std::string subject;
  bench::Spread ms;
};

// One fake bridge streaming one session as fast as the nodes take it, to one page.
struct StreamRow {
  std::string subject;
  double seconds = 0;       // the measured window
  double deliveredMiB = 0;  // terminal bytes the page read
  std::array<double, kNodes> nodeCpuMs{};
  double redisCpuMs = 0;
  std::uint64_t resets = 0;  // the page fell behind and was replayed

  double MiBs() const { return seconds > 0 ? deliveredMiB / seconds : 0; }
  double PerMiB(double ms) const { return deliveredMiB > 0 ? ms / deliveredMiB : 0; }
};

// Idle fake bridges, as many on each node.
struct IdleFigures {
  int perNode = 0;
  std::array<int, kNodes> up{};  // once every dial had settled
  int gaveUp = 0;
  std::map<std::string, std::size_t> refusals;
  double connectSeconds = 0;  // from the first dial until every bridge was up or had given up
  std::array<double, kNodes> rssBaseKiB{}, rssUpKiB{}, rssIdleKiB{};
  double redisRssBaseKiB = 0, redisRssUpKiB = 0, redisRssIdleKiB = 0;
  double idleSeconds = 0;
  int stillUp = 0;  // after the idle time
  std::array<double, kNodes> idleCpuMs{};
  double redisIdleCpuMs = 0;
};

// The third node is killed with SIGKILL while holding `bridges` fake bridges and a page on the
// first node has `terminals` of their sessions open.
struct RecoveryFigures {
  int bridges = 0;
  int terminals = 0;
  double retrySeconds = 0;
  std::optional<double> offlineSeconds;  // until the page saw all of node 3's machines offline
  std::optional<double> firstTerminalSeconds;  // until a terminal echoed a keystroke again
  std::optional<double> lastTerminalSeconds;   // until every terminal did
  std::optional<double> allOnlineSeconds;      // until the page saw every machine online again
  int terminalsBack = 0;
  int reconnected = 0;                     // fake bridges up again on another node
  std::uint64_t resets = 0;                // resets the page got after the kill
  std::uint64_t attaches = 0;              // attaches the moved bridges got
  std::optional<double> pageEndedSeconds;  // when the page's connection first ended
  int pageRedials = 0;
  double measuredSeconds = 0;     // from the kill until all was back (or the bound)
  std::array<double, 3> cpuMs{};  // node 1, node 2 and redis-server meanwhile  // the page's
                                  // connection ended and it dialled node 1 again
};

struct Results {
  std::vector<EchoRow> echo;
  std::vector<StreamRow> stream;
  std::optional<IdleFigures> idle;
  std::optional<RecoveryFigures> recovery;
  std::vector<std::string> notes;  // what went wrong or looks wrong
};

}  // namespace clusterbench
