// Captures the bridge's log lines and console text for the life of a test, with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace support {

// Registers itself as the log and console sink, and keeps each piece of text it is handed until it
// is destroyed. Both sinks end in add, which stores under mu_ and wakes waiters; the queries take
// the same lock and return copies, so a test may look while other threads write.
class LogCapture {
 public:
  LogCapture() {
    logging::SetLogSink([this](std::string_view line) { add(lines_, line); });
    logging::SetOutSink([this](std::string_view text) { add(out_, text); });
  }
  ~LogCapture() {
    // The sinks hold this object's address, so they are replaced before its members are destroyed.
    logging::SetLogSink(nullptr);
    logging::SetOutSink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits until a log line contains text; false after the time-out.
  bool WaitLog(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor(lines_, text, timeout);
  }
  // The text must lie within one piece of output; a match split over two writes is not found.
  bool WaitOut(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor(out_, text, timeout);
  }

  // How many log lines contain text.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::string Out() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& o : out_) all += o;
    return all;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view s) {
    {
      std::lock_guard lock(mu_);
      to.emplace_back(s);
    }
    cv_.notify_all();
  }

  bool waitFor(const std::vector<std::string>& in, std::string_view text,
               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping and scans from the start, so text captured before
    // the call counts at once.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : in) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> out_;
};

}  // namespace support
