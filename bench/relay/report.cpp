// Laying out the report as fixed-width text.
#include "report.hpp"

#include <cstdarg>
#include <cstdio>

namespace relaybench {
namespace {

// Turns the measured figures into one printable string, built from a function per section that
// reads the results and changes nothing. A section whose part has no figures returns an empty
// string, and every section but the last ends with a blank line, so skipped parts leave no gap.
// Lines are laid out by a small printf-style helper, whose declaration carries the attribute that
// lets the compiler check arguments against the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One call yields at most 511 characters, as vsnprintf cuts off the rest; a longer paragraph has
// to be split over several calls or appended as a plain string.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// The map keeps its keys sorted, so reasons come out in alphabetical order and not by frequency:
// two of "refused" and one of "timeout" print as "refused" x2; "timeout" x1, with the quotes
// around each reason.
std::string counts(const std::map<std::string, std::size_t>& byReason) {
  if (byReason.empty()) return "none";
  std::string out;
  for (const auto& [reason, n] : byReason) {
    if (!out.empty()) out += "; ";
    out += "\"" + reason + "\" x" + std::to_string(n);
  }
  return out;
}

std::string idleSection(const Results& r) {
  if (!r.idle) return {};
  const IdleFigures& f = *r.idle;
  std::string out = format(
      "Idle bridges: %d fake bridges held by this one process on one event loop, 100 dials at a\n"
      "time, each tried up to 5 times; every one pings the relay every 30 s as the bridge does.\n",
      f.bridges);
  out += format("  up                                   %d of %d after %.2f s (%d gave up)\n", f.up,
                f.bridges, f.connectSeconds, f.gaveUp);
  out += "  refused attempts                     " + counts(f.refusals) + "\n";
  out += format("  relay RSS listening, no bridge       %10.0f KiB\n", f.rssBaseKiB);
  out += format("  relay RSS with the bridges up        %10.0f KiB = %.1f KiB per bridge\n",
                f.rssUpKiB, f.RssPerBridgeKiB());
  out += format("  relay's open descriptors then        %10.0f (its limit %s)\n", f.relayFds,
                f.relayFileLimit.c_str());
  out += format("  this process's RSS holding them      %10.0f KiB\n", f.benchRssKiB);
  // This label is built first because its length changes with the idle time; padding it to 36
  // characters then puts the number in the same column as in the fixed rows.
  const std::string stillUp = format("still up after %.0f s idle", f.idleSeconds);
  out += format("  %-36s %d; ended by the relay's side: %s\n", stillUp.c_str(), f.stillUp,
                counts(f.ends).c_str());
  out += format("  relay RSS after the idle time        %10.0f KiB\n", f.rssIdleKiB);
  // Scaled to a minute so that runs of different length compare: 50 ms over 30 s idle prints 100.0
  // ms per minute. An idle time of 0 prints 0.0 and avoids the division.
  out += format("  relay CPU during the idle time       %10.1f ms (%.1f ms per minute)\n",
                f.idleCpuMs, f.idleSeconds > 0 ? f.idleCpuMs * 60 / f.idleSeconds : 0.0);
  // The casts are needed because uint64_t may be unsigned long on this platform, while %llu
  // expects unsigned long long.
  out += format(
      "  pings sent by the fake bridges       %llu, pongs %llu; bridges with a ping "
      "unanswered > 5 s: %zu\n",
      static_cast<unsigned long long>(f.pingsSent), static_cast<unsigned long long>(f.pongs),
      f.unanswered);
  out += format("  keep-alive pings from the relay      %llu (answered by the fake bridges)\n",
                static_cast<unsigned long long>(f.relayPings));
  return out + "\n";
}

std::string fanoutSection(const Results& r, const ReportSetup& setup) {
  if (r.fanout.empty()) return {};
  // The string made by the inner format call lives until the whole outer call has finished, so its
  // c_str() is still valid while the text is written. The window length is taken from the first
  // row and stands for all of them.
  std::string out = format(
      "Streaming to viewers: one fake bridge writes output messages of 4,096 terminal bytes of\n"
      "one session, %s; K signed-in pages view it. A window of %.1f s after\n"
      "half a second of streaming. CPU is user+sys from /proc/PID/stat; MiB are terminal bytes.\n"
      "This process holds the bridge and every page on one thread: its CPU shows when it, not\n"
      "the relay, was the limit.\n",
      setup.streamRate > 0 ? format("at %.1f MiB/s", setup.streamRate).c_str()
                           : "as fast as the relay takes them",
      r.fanout.front().seconds);
  out +=
      "Columns: pages, MiB/s per page (mean, slowest-fastest page), MiB/s to all pages, MiB/s the\n"
      "bridge wrote, relay CPU ms and ms per MiB delivered, this process's CPU ms, screen resets\n"
      "of the pages (fell behind) and replays the relay asked of the bridge, relay RSS KiB "
      "before,\n"
      "at the peak and after the pages left.\n";
  // These widths repeat in the row format below, so a column must be changed in both places to
  // stay aligned.
  out += format("%5s %8s %13s %8s %8s %8s %7s %8s %6s %7s %8s %8s %8s\n", "pages", "MiB/s/pg",
                "range", "total", "bridge", "relay ms", "ms/MiB", "bench ms", "resets", "replays",
                "RSS0", "RSSpeak", "RSS1");
  for (const auto& f : r.fanout) {
    // The slowest and fastest pages are stored as totals, so both are divided by the window: 30
    // and 36 MiB over 3 s give "10.0-12.0". Joining them into one string first lets the pair be
    // aligned as a single column.
    const std::string range =
        format("%.1f-%.1f", f.slowestPageMiB / f.seconds, f.fastestPageMiB / f.seconds);
    out += format(
        "%5d %8.1f %13s %8.1f %8.1f %8.0f %7.2f %8.0f %6llu %7llu %8.0f %8.0f %8.0f\n", f.viewers,
        f.PerPageMiBs(), range.c_str(), f.TotalMiBs(), f.sentMiB / f.seconds, f.relayCpuMs,
        f.RelayMsPerMiB(), f.benchCpuMs, static_cast<unsigned long long>(f.resets),
        static_cast<unsigned long long>(f.attaches), f.rssBeforeKiB, f.rssPeakKiB, f.rssAfterKiB);
  }
  return out + "\n";
}

std::string bridgeSection(const Results& r) {
  if (!r.bridgeCost) return {};
  const BridgeCostFigures& f = *r.bridgeCost;
  std::string out = format(
      "The real bridge through the relay: a tmux session prints %.1f MiB of lines after one\n"
      "keystroke from a page; %d page(s) view it until the end marker reaches the first.\n",
      f.paneMiB, f.pages);
  out += format("  wall time %.3f s (%.1f pane MiB/s); the page got %.2f MiB of tmux's drawing\n",
                f.seconds, f.seconds > 0 ? f.paneMiB / f.seconds : 0.0, f.deliveredMiB);
  if (f.messages > 0) {
    out += format("  in %llu output messages (%.0f bytes each on average)\n",
                  static_cast<unsigned long long>(f.messages),
                  f.deliveredMiB * 1024 * 1024 / double(f.messages));
  }
  out += format("  CPU ms: bridge %.1f, relay %.1f, tmux server %.0f\n", f.bridgeCpuMs,
                f.relayCpuMs, f.tmuxCpuMs);
  out += format("  CPU ms per pane MiB: bridge %.2f, relay %.2f\n", f.bridgeCpuMs / f.paneMiB,
                f.relayCpuMs / f.paneMiB);
  if (f.deliveredMiB > 0) {
    out += format("  CPU ms per MiB delivered to the page: bridge %.2f, relay %.2f\n",
                  f.bridgeCpuMs / f.deliveredMiB, f.relayCpuMs / f.deliveredMiB);
    out += format(
        "  CPU ms per MiB forwarded (the relay sends each MiB to %d page(s)): bridge %.2f, relay "
        "%.2f\n",
        f.pages, f.bridgeCpuMs / f.deliveredMiB, f.relayCpuMs / (f.deliveredMiB * f.pages));
  }
  if (f.messages > 0) {
    out +=
        format("  CPU us per output message: bridge %.1f, relay %.1f\n",
               f.bridgeCpuMs * 1000 / double(f.messages), f.relayCpuMs * 1000 / double(f.messages));
    out += format("  times on a CPU per output message: bridge %.2f, relay %.2f\n",
                  double(f.bridgeSlices) / double(f.messages),
                  double(f.relaySlices) / double(f.messages));
  }
  if (f.markerLost) out += "  note: the end marker's first drawing never arrived\n";
  return out + "\n";
}

std::string echoSection(const Results& r) {
  if (r.echo.empty()) return {};
  // The number of keystrokes comes from the first row only, so the heading fits the others as long
  // as they were measured with the same count.
  std::string out = format(
      "Keystroke echo: %zu single keystrokes into raw-mode cat, each timed from send to its echo,\n"
      "ms. Through the relay: a page's input to the relay, the real bridge, tmux, and back.\n"
      "The stream benchmark's rows: the bridge against an in-process peer, and a local tmux\n"
      "client (floor).\n",
      r.echo.front().ms.count);
  out += format("%-24s %8s %8s %8s %8s\n", "subject", "p50", "p90", "p99", "max");
  for (const auto& e : r.echo) {
    out += format("%-24s %8.3f %8.3f %8.3f %8.3f\n", e.subject.c_str(), e.ms.p50, e.ms.p90,
                  e.ms.p99, e.ms.max);
  }
  return out + "\n";
}

std::string notesSection(const Results& r) {
  if (r.notes.empty()) return {};
  std::string out = "Notes:\n";
  for (const auto& n : r.notes) out += "  " + n + "\n";
  return out + "\n";
}

std::string verdictSection(const Results& r) {
  auto verdicts = Verdicts(r);
  if (verdicts.empty()) return {};
  std::string out = "Targets:\n";
  for (const auto& v : verdicts) {
    out += format("  %-4s %-52s %12.3f %-4s %s %g %s\n", v.Pass() ? "PASS" : "FAIL", v.name.c_str(),
                  v.value, v.unit.c_str(), v.atLeast ? ">=" : "<=", v.limit, v.unit.c_str());
  }
  return out;
}

}  // namespace

std::string FormatReport(const Results& r, const ReportSetup& setup) {
  return idleSection(r) + fanoutSection(r, setup) + bridgeSection(r) + echoSection(r) +
         notesSection(r) + verdictSection(r);
}

}  // namespace relaybench
