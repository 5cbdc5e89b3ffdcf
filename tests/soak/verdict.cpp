// Judging a soak run from its samples.
#include "verdict.hpp"

#include <algorithm>

namespace soak {
namespace {

std::string kib(long v) {
  return std::to_string(v) + " KiB";
}

// Every sample has the same value of `field`; detail names the first change.
template <class Field>
Check constant(std::string name, const std::vector<Sample>& samples, Field field) {
  // An empty run fails here; otherwise a value that was never seen would count as constant.
  Check c{std::move(name), !samples.empty(), samples.empty() ? "no samples" : ""};
  if (samples.empty()) return c;
  const int first = field(samples.front());
  c.detail = std::to_string(first) + " at start";
  for (const Sample& s : samples) {
    // Compares with the first sample, not the previous one, so a single deviation fails even if
    // the value returns later. With 60 descriptors and 61 in the sample at 70.01 s, the detail
    // reads "60 at start, 61 at 70 s".
    if (field(s) != first) {
      c.pass = false;
      c.detail = std::to_string(first) + " at start, " + std::to_string(field(s)) + " at " +
                 std::to_string(static_cast<long>(s.elapsed)) + " s";
      break;
    }
  }
  if (c.pass) c.detail += " to end";
  return c;
}

// Also fills the baseline and RSS figures of v, which stay unset or zero if no sample reaches the
// end of the warm-up. The search relies on the samples being in time order.
Check memory(const Record& r, Verdict& v) {
  Check c{"RSS flat after warm-up", false, "no samples"};
  const auto& s = r.samples;
  auto it = std::find_if(s.begin(), s.end(),
                         [&](const Sample& x) { return x.elapsed >= r.warmupSeconds; });
  if (it == s.end()) return c;
  v.baseline = static_cast<std::size_t>(it - s.begin());
  v.rssWarm = it->rssKiB;
  v.rssEnd = s.back().rssKiB;
  // The range holds at least the baseline sample, so there is always an element to read.
  v.rssMax = std::max_element(it, s.end(), [](const Sample& a, const Sample& b) {
               return a.rssKiB < b.rssKiB;
             })->rssKiB;
  v.rssTolerance = RssToleranceKiB(v.rssWarm);
  // Only the last sample decides, and reaching the limit exactly still passes. A higher peak in
  // between shows up in the detail alone.
  c.pass = v.rssEnd <= v.rssWarm + v.rssTolerance;
  c.detail = kib(v.rssWarm) + " after warm-up, " + kib(v.rssEnd) + " at end (limit " +
             kib(v.rssWarm + v.rssTolerance) + "), max " + kib(v.rssMax);
  return c;
}

Check streamed(const Record& r) {
  // An interval needs a sample at each end, so fewer than two prove nothing and fail.
  Check c{"every session streamed in every interval", r.samples.size() >= 2, ""};
  if (!c.pass) {
    c.detail = "fewer than two samples";
    return c;
  }
  std::vector<std::string> silent;
  for (std::size_t k = 1; k < r.samples.size(); ++k) {
    const auto& a = r.samples[k - 1].bytes;
    const auto& b = r.samples[k].bytes;
    // Stops at the shortest of the three lists, so a sample with fewer counters is not read past
    // its end.
    for (std::size_t i = 0; i < r.names.size() && i < a.size() && i < b.size(); ++i) {
      // The counters are running totals: an equal value means no output in the interval, and a
      // lower one is treated the same way.
      if (b[i] <= a[i]) {
        silent.push_back(r.names[i] + " before " +
                         std::to_string(static_cast<long>(r.samples[k].elapsed)) + " s");
      }
    }
  }
  c.pass = silent.empty();
  c.detail = silent.empty() ? "yes" : "silent: " + silent.front();
  if (silent.size() > 1) c.detail += " and " + std::to_string(silent.size() - 1) + " more";
  return c;
}

// Sessions for which `flags` is false (or missing).
Check everySession(std::string name, const Record& r, const std::vector<bool>& flags) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < r.names.size(); ++i) {
    // A flag list shorter than the names counts the rest as missing.
    if (i >= flags.size() || !flags[i]) missing.push_back(r.names[i]);
  }
  // Without any session the check fails, although nothing is missing.
  Check c{std::move(name), missing.empty() && !r.names.empty(), ""};
  c.detail =
      std::to_string(r.names.size() - missing.size()) + " of " + std::to_string(r.names.size());
  if (!missing.empty()) {
    c.detail += "; not: " + missing.front();
    // Names at most five sessions, the first one included; from the sixth on, the dots stand for
    // the rest.
    for (std::size_t i = 1; i < missing.size() && i < 5; ++i) c.detail += ", " + missing[i];
    if (missing.size() > 5) c.detail += ", ...";
  }
  return c;
}

// The bridge logs only its dial while all goes well; any other line is worth a look.
Check quietLog(const Record& r) {
  std::vector<std::string> other;
  for (const auto& line : r.logLines) {
    if (line.find(" Connecting to ") == std::string::npos) other.push_back(line);
  }
  // The detail counts all lines, the dial included. An empty log passes.
  Check c{"no log line but the dial", other.empty(), std::to_string(r.logLines.size()) + " lines"};
  if (!other.empty()) c.detail += "; first other: " + other.front();
  return c;
}

}  // namespace

// all_of is true for an empty list, so a verdict without checks has to be refused separately.
bool Verdict::Passed() const {
  return !checks.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.pass; });
}

// Integer division in KiB: a baseline of 20000 gives 2000, while 4000 gives 400 and is raised to
// 1024. The floor applies below 10240.
long RssToleranceKiB(long baselineKiB) {
  return std::max(baselineKiB / 10, 1024L);
}

// Runs every check even after an early stop or a failure, so the verdict shows all that went
// wrong. The "run completed" entry is added only for a run that stopped early.
Verdict Judge(const Record& r) {
  Verdict v;
  if (!r.aborted.empty()) v.checks.push_back({"run completed", false, r.aborted});
  v.checks.push_back(memory(r, v));
  v.checks.push_back(constant("descriptors constant", r.samples, [](auto& s) { return s.fds; }));
  v.checks.push_back(constant("threads constant", r.samples, [](auto& s) { return s.threads; }));
  Check kids = constant("children constant", r.samples, [](auto& s) { return s.children; });
  const int expected = static_cast<int>(r.names.size());
  // kids.pass is false when there are no samples, so front() is reached only if one exists. As the
  // count was constant, the first sample speaks for all.
  if (kids.pass && r.samples.front().children != expected) {
    kids.pass = false;
    kids.detail += ", expected one tmux client per session (" + std::to_string(expected) + ")";
  }
  v.checks.push_back(kids);
  int zombies = 0;
  for (const Sample& s : r.samples) zombies = std::max(zombies, s.zombies);
  // The highest count in one sample, not a sum. It stays 0 without samples, hence the separate
  // test for an empty run.
  v.checks.push_back({"no zombie", !r.samples.empty() && zombies == 0,
                      "at most " + std::to_string(zombies) + " in a sample"});
  v.checks.push_back(streamed(r));
  v.checks.push_back(everySession("every session answered", r, r.answered));
  v.checks.push_back(everySession("every tmux session still exists", r, r.exists));
  v.checks.push_back({"one connection throughout", r.connections == 1,
                      std::to_string(r.connections) + " accepted"});
  v.checks.push_back(quietLog(r));
  // An empty exitStatus does not equal 0, so a bridge that did not exit by itself fails here too.
  v.checks.push_back({"bridge exited with status 0 on shutdown", r.exitStatus == 0,
                      r.exitStatus ? "status " + std::to_string(*r.exitStatus)
                                   : std::string("did not exit by itself")});
  return v;
}

}  // namespace soak
