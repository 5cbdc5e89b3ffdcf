// Reading a process's resources from /proc.
#include "proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "sys/unique_fd.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

// With plain reads: the read fails (ESRCH) when the process ended after the open, and the
// standard streams would throw for that.
std::optional<std::string> readFile(const fs::path& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again before the general error test.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Unlike a strict parse, this accepts text after the number: "1234 kB" gives 1234. Leading blanks
// are not skipped, so callers must remove them first.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// For "42 (a) b) S 7 1" the first "(" ends the pid and the last ")" ends the name "a) b"; the rest
// is " S 7 1", which gives state S and parent 7.
std::optional<ProcStat> ParseStat(std::string_view line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto pid = number<pid_t>(line.substr(0, open));
  // After the name: " S 1234 ..." (state, then the parent's pid).
  std::string_view rest = line.substr(close + 1);
  // The length test comes first because it makes the indexes below valid and leaves at least one
  // character for the parent's pid.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  auto ppid = number<pid_t>(rest.substr(3));
  if (!pid || !ppid) return std::nullopt;
  return ProcStat{*pid, rest[1], *ppid};
}

std::optional<long> StatusField(std::string_view status, std::string_view name) {
  while (!status.empty()) {
    auto eol = status.find('\n');
    // Without a newline eol is npos, and substr then takes all that is left, so a last line with
    // no line end is still examined.
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    // The colon must follow the name directly, so a field whose name merely begins with the wanted
    // one does not match. The size test keeps that index inside the line.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return number<long>(trimLeft(line.substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

errs::Result<ProcessUsage> SampleProcess(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto status = readFile(dir / "status");
  if (!status) return errs::Error::New("process " + std::to_string(pid) + " is gone");
  ProcessUsage u;
  // -1 marks a field that is absent, as VmRSS is for a zombie, whose status file can still be
  // read.
  u.rssKiB = StatusField(*status, "VmRSS").value_or(-1);
  u.threads = static_cast<int>(StatusField(*status, "Threads").value_or(-1));

  std::error_code ec;
  // The error_code forms report a process that ends during the listing through ec instead of
  // throwing.
  for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++u.fds;
  }
  if (ec) return errs::Error::New("cannot list the descriptors of " + std::to_string(pid));

  // Children: every process whose stat line names pid as its parent. Processes may end while
  // the list is read; those are simply skipped.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only entries beginning with a digit are processes; /proc also holds names such as "meminfo"
    // and "self".
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    auto line = readFile(it->path() / "stat");
    if (!line) continue;
    auto st = ParseStat(*line);
    // Only direct children match; a grandchild names its own parent here.
    if (!st || st->ppid != pid) continue;
    ++u.children;
    u.childPids.push_back(st->pid);
    if (st->state == 'Z') ++u.zombies;
  }
  return u;
}

}  // namespace soak
