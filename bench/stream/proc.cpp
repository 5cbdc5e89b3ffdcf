// Reading /proc.
#include "proc.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// Reads the digits at the start and ignores what follows, so "4312 kB" gives 4312. There is no
// value when the text starts with anything but a digit, a minus sign included, or when the number
// does not fit in 64 bits.
std::optional<std::uint64_t> parseU64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// The fields after "(comm) ", numbered from 3 (the state) as in proc(5).
std::vector<std::string_view> fieldsAfterComm(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last ')' ends the command name, since the name may hold some itself: in "4242 (tmux:
  // server) x) S 1" the fields start at "S".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    // Skips the whole run of separators, so no empty field is stored and the numbering stays
    // right. The views point into stat, which must outlive them.
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

// number counts as in the full line and must be at least 3: field 4 is at index 1, field 14 at
// index 11. A line cut short gives no value.
std::optional<std::uint64_t> statField(std::string_view stat, std::size_t number) {
  auto fields = fieldsAfterComm(stat);
  if (fields.size() <= number - 3) return std::nullopt;
  return parseU64(fields[number - 3]);
}

std::string procPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

}  // namespace

std::optional<std::uint64_t> StatCpuTicks(std::string_view stat) {
  auto utime = statField(stat, 14);
  auto stime = statField(stat, 15);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<std::uint64_t> StatChildTicks(std::string_view stat) {
  auto cutime = statField(stat, 16);
  auto cstime = statField(stat, 17);
  if (!cutime || !cstime) return std::nullopt;
  return *cutime + *cstime;
}

std::optional<pid_t> StatParent(std::string_view stat) {
  auto ppid = statField(stat, 4);
  if (!ppid) return std::nullopt;
  return static_cast<pid_t>(*ppid);
}

// Goes line by line and returns at the first line with that name, whether or not a number can be
// read from it.
std::optional<std::uint64_t> StatusKiB(std::string_view status, std::string_view name) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    const auto end = status.find('\n', pos);
    // On a last line without a newline, end is npos and substr cuts the length to what is left.
    std::string_view line = status.substr(pos, end - pos);
    pos = end == std::string_view::npos ? status.size() : end + 1;
    // The colon must follow the name directly, so "VmRSS" does not match a "VmRSSx" line, nor
    // "VmRS" the "VmRSS" line.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    const auto digits = line.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    return parseU64(line.substr(digits));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SchedstatNanos(std::string_view schedstat) {
  return parseU64(schedstat);
}

std::optional<std::uint64_t> SchedstatSlices(std::string_view schedstat) {
  for (int skip = 0; skip < 2; ++skip) {
    const auto space = schedstat.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    schedstat.remove_prefix(space + 1);
  }
  return parseU64(schedstat);
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copies until the end of the stream instead of asking for the size first, because files under
  // /proc report a size of 0.
  out << in.rdbuf();
  return out.str();
}

std::string LoadAverage() {
  auto text = ReadSmallFile("/proc/loadavg");
  if (!text) return "?";
  return text->substr(0, text->find(' '));
}

namespace {

// One figure of /proc/PID/task/*/schedstat, summed over the process's threads.
std::optional<std::uint64_t> sumSchedstat(
    pid_t pid, std::optional<std::uint64_t> (*field)(std::string_view schedstat)) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(procPath(pid, "task"), ec);
  if (ec) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& task : tasks) {
    auto text = ReadSmallFile(task.path().string() + "/schedstat");
    if (!text) continue;  // the thread ended meanwhile
    if (auto n = field(*text)) sum += *n;
  }
  return sum;
}

}  // namespace

std::optional<std::uint64_t> CpuNanos(pid_t pid) {
  return sumSchedstat(pid, SchedstatNanos);
}

std::optional<std::uint64_t> CpuSlices(pid_t pid) {
  return sumSchedstat(pid, SchedstatSlices);
}

std::optional<std::uint64_t> ReadCalls(pid_t pid) {
  auto text = ReadSmallFile(procPath(pid, "io"));
  if (!text) return std::nullopt;
  // "syscr: N", laid out as the lines of /proc/PID/status are.
  return StatusKiB(*text, "syscr");
}

std::optional<std::uint64_t> CpuTickNanos(pid_t pid) {
  auto text = ReadSmallFile(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  auto ticks = StatCpuTicks(*text);
  if (!ticks) return std::nullopt;
  // With 100 ticks per second, one tick is 10,000,000 ns, so 950 ticks give 9.5 seconds.
  return *ticks * (1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

std::optional<std::uint64_t> ChildCpuTickNanos(pid_t pid) {
  auto text = ReadSmallFile(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  auto ticks = StatChildTicks(*text);
  if (!ticks) return std::nullopt;
  return *ticks * (1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

std::optional<std::uint64_t> StatusValueKiB(pid_t pid, std::string_view name) {
  auto text = ReadSmallFile(procPath(pid, "status"));
  if (!text) return std::nullopt;
  return StatusKiB(*text, name);
}

std::optional<std::uint64_t> RssKiB(pid_t pid) {
  return StatusValueKiB(pid, "VmRSS");
}

std::optional<std::uint64_t> PeakKiB(pid_t pid) {
  return StatusValueKiB(pid, "VmHWM");
}

// Scans every process in /proc once, so the result is a snapshot: a child may start or end while
// the scan runs.
std::vector<pid_t> ChildrenOf(pid_t pid, std::string_view comm) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    auto child = parseU64(name);
    // parseU64 accepts trailing text, so the number is turned back into text and compared: only an
    // entry that is entirely a pid passes, and names such as "self" are skipped.
    if (!child || std::to_string(*child) != name) continue;
    auto stat = ReadSmallFile(entry.path().string() + "/stat");
    // An empty optional equals no pid, so a stat line that cannot be parsed is skipped here, as is
    // a process that ended after it was listed.
    if (!stat || StatParent(*stat) != pid) continue;
    if (!comm.empty()) {
      const auto open = stat->find('(');
      const auto close = stat->rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (std::string_view(*stat).substr(open + 1, close - open - 1) != comm) continue;
    }
    found.push_back(static_cast<pid_t>(*child));
  }
  return found;
}

}  // namespace bench
