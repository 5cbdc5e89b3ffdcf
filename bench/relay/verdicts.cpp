// The targets: idle bridges up and answered within a memory bound, streaming that leaves the
// relay's memory bounded by its page queues, and the relay's cost of forwarding a real bridge's
// stream against the bridge's.
#include <algorithm>
#include <string_view>

#include "results.hpp"

namespace relaybench {
namespace {

constexpr double kIdleRssKiB = 1024 * 1024;  // 1 GiB for all the idle bridges
// Streaming may hold each page's queue (twice the relay's 1 MiB page budget) and some slack.
constexpr double kQueueKiBPerPage = 2 * 1024;
constexpr double kStreamSlackKiB = 64 * 1024;
// The relay's CPU per MiB it forwards (to every page) against the bridge's per MiB it sends.
constexpr double kForwardRatio = 0.5;
// Echo p99 through the relay against the bridge alone (the stream benchmark's), ms.
constexpr double kRelayEchoMs = 0.5;

const EchoFigures* echoOf(const Results& r, std::string_view subject) {
  for (const auto& e : r.echo) {
    if (e.subject == subject) return &e;
  }
  return nullptr;
}

}  // namespace

std::vector<Verdict> Verdicts(const Results& r) {
  std::vector<Verdict> v;
  if (r.idle) {
    const IdleFigures& f = *r.idle;
    const double bridges = f.bridges;
    v.push_back({"idle bridges up", double(f.up), bridges, true, ""});
    v.push_back({"relay RSS with the idle bridges", std::max(f.rssUpKiB, f.rssIdleKiB), kIdleRssKiB,
                 false, "KiB"});
    if (f.idleSeconds > 0) {
      v.push_back({"still up after " + std::to_string(int(f.idleSeconds)) + " s idle",
                   double(f.stillUp), bridges, true, ""});
    }
    if (f.pingsSent > 0) {
      v.push_back({"bridges with a ping unanswered > 5 s", double(f.unanswered), 0, false, ""});
    }
  }
  for (const auto& f : r.fanout) {
    v.push_back({"relay RSS growth streaming to " + std::to_string(f.viewers) + " page(s)",
                 f.rssPeakKiB - f.rssBeforeKiB, kStreamSlackKiB + f.viewers * kQueueKiBPerPage,
                 false, "KiB"});
  }
  if (r.bridgeCost && r.bridgeCost->bridgeCpuMs > 0) {
    const BridgeCostFigures& f = *r.bridgeCost;
    v.push_back({"relay CPU per MiB forwarded / bridge's, " + std::to_string(f.pages) + " page(s)",
                 f.relayCpuMs / (f.bridgeCpuMs * f.pages), kForwardRatio, false, "x"});
  }
  const EchoFigures* relayed = echoOf(r, "page - relay - bridge");
  const EchoFigures* alone = echoOf(r, "stream bench: bridge ws");
  if (relayed && alone) {
    v.push_back({"echo p99 through the relay - the bridge alone's", relayed->ms.p99 - alone->ms.p99,
                 kRelayEchoMs, false, "ms"});
  }
  return v;
}

}  // namespace relaybench
