// Formatting of the soak's report.
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace soak {
namespace {

// The arguments go through C varargs, so each must match its conversion in fmt, and strings have
// to be passed as c_str(). The result holds at most 511 characters; longer text is cut.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The type of the start value is the type of the sum: a plain 0 would add up in int.
uint64_t total(const std::vector<uint64_t>& v) {
  return std::accumulate(v.begin(), v.end(), uint64_t{0});
}

double mib(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

// The column widths are the same as in TableRow(); change both together.
std::string TableHeader() {
  return format("%7s %10s %6s %8s %9s %8s %12s %22s\n", "t(s)", "RSS(KiB)", "fds", "threads",
                "children", "zombies", "output(MiB)", "KiB/s per session");
}

// Byte counts are cumulative, so a rate is the growth since the previous row over the time between
// them: 1,024,000 more bytes in 10 s is 100 KiB/s. The first row has no predecessor and shows "-";
// the elapsed test also rules out a division by zero.
std::string TableRow(const Sample& s, const Sample* previous) {
  std::string rates = "-";
  if (previous && previous->bytes.size() == s.bytes.size() && !s.bytes.empty() &&
      s.elapsed > previous->elapsed) {
    const double span = s.elapsed - previous->elapsed;
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
      double rate = static_cast<double>(s.bytes[i] - previous->bytes[i]) / 1024.0 / span;
      // The first session sets both ends; starting from 0 would hold the minimum at 0.
      lo = i == 0 ? rate : std::min(lo, rate);
      hi = i == 0 ? rate : std::max(hi, rate);
    }
    rates = format("min %.0f max %.0f", lo, hi);
  }
  return format("%7.1f %10ld %6d %8d %9d %8d %12.1f %22s\n", s.elapsed, s.rssKiB, s.fds, s.threads,
                s.children, s.zombies, mib(total(s.bytes)), rates.c_str());
}

std::string SessionOutput(const Record& r) {
  if (r.samples.empty()) return {};
  const auto& bytes = r.samples.back().bytes;
  std::string out = "Output received per session over the run (MiB):\n";
  for (std::size_t i = 0; i < r.names.size() && i < bytes.size(); ++i) {
    out += format("  %s %8.2f", r.names[i].c_str(), mib(bytes[i]));
    // Breaks the line after every fifth session (i = 4, 9, ...) and after the last name, so that 7
    // names give rows of 5 and 2.
    if (i % 5 == 4 || i + 1 == r.names.size()) out += "\n";
  }
  if (!bytes.empty()) {
    // minmax_element returns the end iterator for an empty range, so the emptiness test must come
    // before the dereferences.
    auto [lo, hi] = std::minmax_element(bytes.begin(), bytes.end());
    out += format("  total %.1f MiB; least %.2f, most %.2f MiB per session\n", mib(total(bytes)),
                  mib(*lo), mib(*hi));
  }
  return out;
}

std::string Summary(const Record& r, const Verdict& v) {
  std::string out = "Summary\n";
  if (!r.samples.empty()) {
    const Sample& first = r.samples.front();
    const Sample& last = r.samples.back();
    // The baseline is an index into the samples; when it is unset, the warm-up line is left out
    // and the other figures are still printed.
    if (v.baseline) {
      out += format(
          "  RSS: %ld KiB after warm-up (t=%.0f s), %ld KiB at end, max %ld KiB; "
          "tolerance %ld KiB\n",
          v.rssWarm, r.samples[*v.baseline].elapsed, v.rssEnd, v.rssMax, v.rssTolerance);
    }
    out += format("  RSS at first sample: %ld KiB\n", first.rssKiB);
    out += format("  descriptors: %d at start, %d at end\n", first.fds, last.fds);
    out += format("  threads: %d at start, %d at end\n", first.threads, last.threads);
    out += format("  children: %d at start, %d at end\n", first.children, last.children);
  }
  for (const Check& c : v.checks) {
    out += format("  [%s] %s: %s\n", c.pass ? "PASS" : "FAIL", c.name.c_str(), c.detail.c_str());
  }
  // Uses the same Passed() as the program's exit status, so the last line and the status agree.
  out += v.Passed() ? "PASS\n" : "FAIL\n";
  return out;
}

}  // namespace soak
