/*
 * Sends log lines and console text to a sink if one is set, else to the process's standard
 * streams. One mutex covers both sinks and both outputs, so a sink is never swapped while it runs.
 */
#include "logging/logging.hpp"

#include "logging/peer_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// Built on first use, so logging also works during static initialization.
std::mutex& mu() {
  static std::mutex m;
  return m;
}

Sink& logSink() {
  static Sink s;
  return s;
}

Sink& outSink() {
  static Sink s;
  return s;
}

// One write call per line, so lines from different threads or processes never interleave.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Log(std::string_view text) {
  std::string line = Timestamp();
  // One event, one line, whatever a caller let through.
  AppendControlsEscaped(line, text);
  std::lock_guard lock(mu());
  // The sink runs with the mutex held, so it must not call back into Log, Out or the setters.
  if (logSink()) {
    logSink()(line);
    return;
  }
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void Out(std::string_view text) {
  std::lock_guard lock(mu());
  if (outSink()) {
    outSink()(text);
    return;
  }
  writeAll(STDOUT_FILENO, text);
}

void SetLogSink(Sink sink) {
  std::lock_guard lock(mu());
  logSink() = std::move(sink);
}

void SetOutSink(Sink sink) {
  std::lock_guard lock(mu());
  outSink() = std::move(sink);
}

}  // namespace logging
