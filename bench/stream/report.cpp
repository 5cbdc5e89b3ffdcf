// Laying out the report as fixed-width text tables.
#include "report.hpp"

#include <cstdarg>
#include <cstdio>

namespace bench {
namespace {

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments from the second on against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One call yields at most 511 characters and vsnprintf cuts the rest, so longer text has to be put
// together from several calls.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// A figure that was not measured prints as "-", which keeps it apart from a measured 0. fmt must
// take exactly one double.
std::string num(std::optional<double> v, const char* fmt = "%.1f") {
  return v ? format(fmt, *v) : std::string("-");
}

std::string throughputTable(const Results& r) {
  if (r.throughput.empty()) return {};
  const auto& first = r.throughput.front();
  std::string out = format(
      "Throughput: %.0f MiB of printable lines per run, started by one keystroke, until the end\n"
      "marker arrives; median of %d run(s). CPU: the bridge process (all threads), or the\n"
      "floor's reading thread, and the tmux server during the same transfer.\n",
      first.paneMiB, first.runs);
  out +=
      "Columns: wall time, pane MiB per second (median, and slowest-fastest), output chunks,\n"
      "terminal MiB drawn, WebSocket MiB sent, subject CPU ms, tmux server CPU ms, subject CPU\n"
      "ms per pane MiB and per wire MiB, subject CPU us per chunk.\n";
  out += format("%-11s %7s %7s %11s %7s %7s %7s %8s %8s %7s %7s %8s\n", "subject", "wall s",
                "MiB/s", "range", "chunks", "termMiB", "wireMiB", "CPU ms", "tmux ms", "ms/pMiB",
                "ms/wMiB", "us/chunk");
  for (const auto& t : r.throughput) {
    std::optional<double> perPane, perWire, perChunk;
    if (t.subjectCpuMs) {
      perPane = *t.subjectCpuMs / t.paneMiB;
      if (t.wireMiB > 0) perWire = *t.subjectCpuMs / t.wireMiB;
      if (t.chunks > 0) perChunk = *t.subjectCpuMs * 1000.0 / double(t.chunks);
    }
    const std::string range =
        format("%.1f-%.1f", t.slowestSeconds > 0 ? t.paneMiB / t.slowestSeconds : 0,
               t.fastestSeconds > 0 ? t.paneMiB / t.fastestSeconds : 0);
    out += format(
        "%-11s %7.3f %7.1f %11s %7llu %7.2f %7s %8s %8s %7s %7s %8s\n", t.subject.c_str(),
        t.seconds, t.MiBPerSecond(), range.c_str(), static_cast<unsigned long long>(t.chunks),
        t.terminalMiB, t.wireMiB > 0 ? format("%.2f", t.wireMiB).c_str() : "-",
        num(t.subjectCpuMs).c_str(), num(t.tmuxCpuMs).c_str(), num(perPane, "%.2f").c_str(),
        num(perWire, "%.2f").c_str(), num(perChunk, "%.2f").c_str());
  }
  for (const auto& t : r.throughput) {
    if (t.peakRssKiB) {
      out += format("%s: peak RSS after the runs %.0f KiB\n", t.subject.c_str(), *t.peakRssKiB);
    }
    if (t.readCalls && t.cpuSlices && t.chunks > 0) {
      const double chunks = double(t.chunks);
      const double reads = double(*t.readCalls);
      out += format(
          "%s: %.2f read calls per chunk (%.1f%% of them found nothing or read no terminal), "
          "%.2f times on a CPU per chunk\n",
          t.subject.c_str(), reads / chunks, reads > chunks ? 100.0 * (reads - chunks) / reads : 0,
          double(*t.cpuSlices) / chunks);
    }
    if (t.markerLost > 0) {
      out += format(
          "note: %s lost the end marker's first drawing in %d run(s): output was "
          "dropped on the way\n",
          t.subject.c_str(), t.markerLost);
    }
  }
  return out + "\n";
}

std::string pacedTable(const Results& r) {
  if (r.paced.empty()) return {};
  std::string out = format(
      "Paced output: %d line(s) about 5 ms apart per run, so that every subject reads each line\n"
      "as a chunk of its own (a log being followed); median of %d run(s) by wall time.\n"
      "Columns: wall time, output chunks, subject CPU ms, subject CPU us per chunk, read calls\n"
      "and times on a CPU per chunk (the bridge process only).\n",
      r.pacedLines, r.paced.front().runs);
  out += format("%-11s %7s %7s %8s %8s %8s %8s\n", "subject", "wall s", "chunks", "CPU ms",
                "us/chunk", "reads/ch", "CPUs/ch");
  for (const auto& t : r.paced) {
    std::optional<double> perChunk, reads, slices;
    if (t.chunks > 0) {
      const double chunks = double(t.chunks);
      if (t.subjectCpuMs) perChunk = *t.subjectCpuMs * 1000.0 / chunks;
      if (t.readCalls) reads = double(*t.readCalls) / chunks;
      if (t.cpuSlices) slices = double(*t.cpuSlices) / chunks;
    }
    out += format("%-11s %7.3f %7llu %8s %8s %8s %8s\n", t.subject.c_str(), t.seconds,
                  static_cast<unsigned long long>(t.chunks), num(t.subjectCpuMs).c_str(),
                  num(perChunk, "%.2f").c_str(), num(reads, "%.2f").c_str(),
                  num(slices, "%.2f").c_str());
    if (t.markerLost > 0) {
      out += format("note: %s lost the end marker's first drawing in %d run(s)\n",
                    t.subject.c_str(), t.markerLost);
    }
  }
  return out + "\n";
}

// The heading states the keystroke count of the first subject only, so it describes the others
// only if they had as many.
std::string echoTable(const Results& r) {
  if (r.echo.empty()) return {};
  std::string out = format(
      "Keystroke echo: %zu single keystrokes into raw-mode cat, each timed from send to its "
      "echo, ms.\n",
      r.echo.front().ms.count);
  out += format("%-11s %8s %8s %8s %8s\n", "subject", "p50", "p90", "p99", "max");
  for (const auto& e : r.echo) {
    out += format("%-11s %8.3f %8.3f %8.3f %8.3f\n", e.subject.c_str(), e.ms.p50, e.ms.p90,
                  e.ms.p99, e.ms.max);
  }
  return out + "\n";
}

std::string memoryTable(const Results& r) {
  if (!r.memory) return {};
  const MemoryFigures& m = *r.memory;
  std::string out = "Memory and idle (bridge over ws; the bridge process alone unless stated):\n";
  out += format(
      "  RSS, one session attached, idle          %10.0f KiB (%.0f anonymous, %.0f file-backed)\n",
      m.rss1KiB, m.rss1AnonKiB, m.rss1FileKiB);
  out += format("  RSS, %4d sessions attached               %10.0f KiB\n", m.sessions, m.rssAllKiB);
  if (m.sessions > 1) {
    out += format("  RSS per extra session                    %10.1f KiB\n", m.perExtraKiB);
  }
  out += format("  tmux clients of the bridge (apart)       %10d, %.0f KiB together\n", m.clients,
                m.clientsRssKiB);
  out += format(
      "  CPU over %.0f idle s with %d sessions  %10.3f ms (%.3f ms per minute; %llu "
      "output messages meanwhile)\n",
      m.idleSeconds, m.sessions, m.idleCpuMs, m.IdleCpuMsPerMinute(),
      static_cast<unsigned long long>(m.idleChunks));
  const auto perMinute = [&](double ms) { return m.idleSeconds > 0 ? ms * 60 / m.idleSeconds : 0; };
  if (m.idleCommandsCpuMs) {
    out += format(
        "    tmux commands it ran (session watch)   %10.3f ms (%.3f ms per minute; 10 ms ticks)\n",
        *m.idleCommandsCpuMs, perMinute(*m.idleCommandsCpuMs));
  }
  if (m.idleServerCpuMs) {
    out += format("    tmux server meanwhile                  %10.3f ms (%.3f ms per minute)\n",
                  *m.idleServerCpuMs, perMinute(*m.idleServerCpuMs));
  }
  return out + "\n";
}

std::string encodeTable(const Results& r) {
  if (!r.encode) return {};
  const EncodeFigures& e = *r.encode;
  return format(
      "Encode path (output message from a %zu-byte chunk, reused buffer):\n"
      "  %.1f ns (CPU) per chunk, %.2f GiB/s of terminal bytes, %.4f allocations per chunk\n\n",
      e.chunkBytes, e.nsPerChunk, e.gibPerSecond, e.allocsPerChunk);
}

// Without verdicts the heading goes too. v.atLeast picks only the sign printed before the limit
// here; PASS or FAIL comes from Pass(). %g prints the limit without trailing zeros, so 5 appears
// as "5".
std::string verdictTable(const Results& r) {
  auto verdicts = Verdicts(r);
  if (verdicts.empty()) return {};
  std::string out = "Targets:\n";
  for (const auto& v : verdicts) {
    out += format("  %-4s %-40s %10.3f %-6s %s %g %s\n", v.Pass() ? "PASS" : "FAIL", v.name.c_str(),
                  v.value, v.unit.c_str(), v.atLeast ? ">=" : "<=", v.limit, v.unit.c_str());
  }
  return out;
}

}  // namespace

std::string FormatReport(const Results& r) {
  return throughputTable(r) + pacedTable(r) + echoTable(r) + memoryTable(r) + encodeTable(r) +
         verdictTable(r);
}

}  // namespace bench
