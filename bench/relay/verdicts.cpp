// The targets: idle bridges up and answered within a memory bound, and streaming that leaves the
// relay's memory bounded by its page queues.
#include <algorithm>

#include "results.hpp"

namespace relaybench {
namespace {

constexpr double kIdleRssKiB = 1024 * 1024;  // 1 GiB for all the idle bridges
// Streaming may hold each page's queue (twice the relay's 1 MiB page budget) and some slack.
constexpr double kQueueKiBPerPage = 2 * 1024;
constexpr double kStreamSlackKiB = 64 * 1024;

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
  return v;
}

}  // namespace relaybench
