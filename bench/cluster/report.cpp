// Formatting the cluster benchmark's figures.
#include "report.hpp"

#include <cstdarg>
#include <cstdio>

namespace clusterbench {
namespace {

void add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

double mib(double kib) {
  return kib / 1024.0;
}

std::string seconds(const std::optional<double>& s) {
  if (!s) return "never (within the bound)";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", *s);
  return text;
}

}  // namespace

std::string FormatReport(const Results& r) {
  std::string out;
  if (!r.echo.empty()) {
    out += "Keystroke echo through the real bridge and tmux (ms):\n";
    add(out, "  %-36s %6s %8s %8s %8s %8s\n", "", "keys", "p50", "p90", "p99", "max");
    for (const auto& e : r.echo) {
      add(out, "  %-36s %6zu %8.3f %8.3f %8.3f %8.3f\n", e.subject.c_str(), e.ms.count, e.ms.p50,
          e.ms.p90, e.ms.p99, e.ms.max);
    }
    out += "\n";
  }
  if (!r.stream.empty()) {
    out += "One stream, a fake bridge on node 2 as fast as it is taken, one page:\n";
    add(out, "  %-36s %8s %10s %10s %10s %10s\n", "", "MiB/s", "node 1", "node 2", "node 3",
        "redis");
    add(out, "  %-36s %8s %10s %10s %10s %10s\n", "", "", "CPU ms/MiB", "", "", "");
    for (const auto& s : r.stream) {
      add(out, "  %-36s %8.1f %10.2f %10.2f %10.2f %10.2f\n", s.subject.c_str(), s.MiBs(),
          s.PerMiB(s.nodeCpuMs[0]), s.PerMiB(s.nodeCpuMs[1]), s.PerMiB(s.nodeCpuMs[2]),
          s.PerMiB(s.redisCpuMs));
    }
    out += "\n";
  }
  if (r.idle) {
    const auto& f = *r.idle;
    add(out, "Idle fake bridges: %d on each of %d nodes (%d in all)\n", f.perNode, kNodes,
        f.perNode * kNodes);
    add(out, "  up: %d / %d / %d; refused on every attempt: %d; all settled in %.1f s\n", f.up[0],
        f.up[1], f.up[2], f.gaveUp, f.connectSeconds);
    for (const auto& [why, n] : f.refusals)
      add(out, "    refused %zu time(s): %s\n", n, why.c_str());
    add(out, "  %-14s %12s %12s %12s %14s\n", "RSS (MiB)", "listening", "all up", "after idle",
        "idle CPU (ms)");
    for (int i = 0; i < kNodes; ++i) {
      add(out, "  node %-9d %12.1f %12.1f %12.1f %14.0f\n", i + 1, mib(f.rssBaseKiB[i]),
          mib(f.rssUpKiB[i]), mib(f.rssIdleKiB[i]), f.idleCpuMs[i]);
    }
    add(out, "  %-14s %12.1f %12.1f %12.1f %14.0f\n", "redis-server", mib(f.redisRssBaseKiB),
        mib(f.redisRssUpKiB), mib(f.redisRssIdleKiB), f.redisIdleCpuMs);
    add(out, "  per bridge: %.1f KiB on its node, %.2f KiB in redis-server\n",
        f.up[0] > 0 ? (f.rssUpKiB[0] - f.rssBaseKiB[0]) / f.up[0] : 0.0,
        f.perNode > 0 ? (f.redisRssUpKiB - f.redisRssBaseKiB) / (f.perNode * kNodes) : 0.0);
    add(out, "  still up after %.0f s idle: %d\n\n", f.idleSeconds, f.stillUp);
  }
  if (r.recovery) {
    const auto& f = *r.recovery;
    add(out,
        "Node 3 killed (SIGKILL) holding %d fake bridges (%d more on each other node); a page on "
        "node 1 with %d of their terminals open; the bridges dial again after %.1f s:\n",
        f.bridges, f.bridges, f.terminals, f.retrySeconds);
    add(out, "  every machine offline on the page:        %s\n",
        f.offlineSeconds ? seconds(f.offlineSeconds).c_str() : "not all at once");
    add(out, "  first terminal usable again:              %s\n",
        seconds(f.firstTerminalSeconds).c_str());
    add(out, "  last terminal usable again:               %s (%d of %d)\n",
        seconds(f.lastTerminalSeconds).c_str(), f.terminalsBack, f.terminals);
    add(out, "  every machine online again on the page:   %s (%d bridges moved)\n",
        seconds(f.allOnlineSeconds).c_str(), f.reconnected);
    add(out,
        "  resets the page got: %llu; attaches the moved bridges got: %llu; the page's "
        "connection ended and it dialled again %d time(s)\n",
        static_cast<unsigned long long>(f.resets), static_cast<unsigned long long>(f.attaches),
        f.pageRedials);
    add(out, "  CPU over those %.1f s: node 1 %.0f ms, node 2 %.0f ms, redis-server %.0f ms\n",
        f.measuredSeconds, f.cpuMs[0], f.cpuMs[1], f.cpuMs[2]);
    if (f.pageEndedSeconds) {
      add(out, "  the page's connection first ended %.2f s after the kill\n", *f.pageEndedSeconds);
    }
    out += "\n";
  }
  if (!r.notes.empty()) {
    out += "Notes:\n";
    for (const auto& n : r.notes) out += "  - " + n + "\n";
  }
  return out;
}

}  // namespace clusterbench
