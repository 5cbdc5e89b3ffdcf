// The figures the relay benchmark measures, and the targets they are held against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stream/results.hpp"
#include "stream/stats.hpp"

namespace relaybench {

// Many fake bridges connected at once and left idle.
struct IdleFigures {
  int bridges = 0;                              // asked for
  int up = 0;                                   // up once every dial had settled
  int gaveUp = 0;                               // refused on every attempt
  std::map<std::string, std::size_t> refusals;  // failed attempts, by reason
  double connectSeconds = 0;   // from the first dial until every bridge was up or had given up
  double rssBaseKiB = 0;       // the relay listening, before any bridge
  double rssUpKiB = 0;         // with every bridge up
  double relayFds = 0;         // the relay's open descriptors then
  std::string relayFileLimit;  // its soft limit of open files
  double benchRssKiB = 0;      // this process, holding the fake bridges
  double idleSeconds = 0;
  int stillUp = 0;                          // after the idle time
  std::map<std::string, std::size_t> ends;  // bridges the relay's side ended, by reason
  double rssIdleKiB = 0;                    // after the idle time
  double idleCpuMs = 0;                     // the relay's CPU during the idle time
  std::uint64_t pingsSent = 0;              // by the fake bridges
  std::uint64_t pongs = 0;
  std::uint64_t relayPings = 0;  // the relay's keep-alive pings the fake bridges saw
  std::size_t unanswered = 0;    // bridges with a ping waiting for its pong over 5 s at the end

  double RssPerBridgeKiB() const { return up > 0 ? (rssUpKiB - rssBaseKiB) / up : 0; }
};

// One fake bridge streaming one session's output to `viewers` pages.
struct FanoutFigures {
  int viewers = 0;
  double seconds = 0;         // the measured window
  double sentMiB = 0;         // terminal bytes the bridge wrote
  double deliveredMiB = 0;    // terminal bytes all pages read
  double slowestPageMiB = 0;  // the page that read least
  double fastestPageMiB = 0;
  double relayCpuMs = 0;
  double benchCpuMs = 0;       // this process: the bridge and every page
  std::uint64_t resets = 0;    // screen resets the pages got during the window (fell behind)
  std::uint64_t attaches = 0;  // replays the relay asked the bridge for during the window
  double rssBeforeKiB = 0;     // the relay, pages connected, before streaming
  double rssPeakKiB = 0;       // sampled while streaming
  double rssAfterKiB = 0;      // once the pages were gone

  double PerPageMiBs() const {
    return viewers > 0 && seconds > 0 ? deliveredMiB / viewers / seconds : 0;
  }
  double TotalMiBs() const { return seconds > 0 ? deliveredMiB / seconds : 0; }
  double RelayMsPerMiB() const { return deliveredMiB > 0 ? relayCpuMs / deliveredMiB : 0; }
};

// The real bridge on a private tmux server, one page viewing a session that prints a known amount.
struct BridgeCostFigures {
  double paneMiB = 0;          // what the session's program wrote
  int pages = 1;               // pages viewing it, the first of them timed
  double deliveredMiB = 0;     // terminal bytes the page read (tmux's drawing of it)
  std::uint64_t messages = 0;  // the output messages that carried them
  double seconds = 0;          // keystroke to the end marker
  // CPU from the threads' schedstat, so nanoseconds rather than 10 ms ticks.
  double bridgeCpuMs = 0;
  double relayCpuMs = 0;
  double tmuxCpuMs = 0;  // the tmux server
  // Times the bridge's and the relay's threads were put on a CPU: wake-ups, mostly.
  std::uint64_t bridgeSlices = 0;
  std::uint64_t relaySlices = 0;
  bool markerLost = false;  // the end marker's first drawing never arrived
};

// Keystroke to echo, milliseconds.
struct EchoFigures {
  std::string subject;
  bench::Spread ms;
};

struct Results {
  std::optional<IdleFigures> idle;
  std::vector<FanoutFigures> fanout;
  std::optional<BridgeCostFigures> bridgeCost;
  std::vector<EchoFigures> echo;   // through the relay first, then the stream benchmark's
  std::vector<std::string> notes;  // what went wrong or looks wrong, for the report
};

// A measured value against its limit, as the stream benchmark judges its own.
using Verdict = bench::Verdict;

// Every target the measured figures allow to judge, in report order.
std::vector<Verdict> Verdicts(const Results& r);

}  // namespace relaybench
