// Starting the relay and finding its port in its log.
#include "relay_run.hpp"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "stream/proc.hpp"

namespace relaybench {

namespace {

// Launches the relay as a child process that logs to a file, then searches that file about every
// 20 ms for the listening line and takes the port from it. Start stores the log's path before
// anything else, because its own failure messages and the two log queries read the file through
// it.
constexpr std::string_view kListening = "Listening on http://127.0.0.1:";

}  // namespace

errs::Error RelayRun::Start(const std::string& program, const std::string& dataDir,
                            const std::string& logFile, const std::vector<std::string>& options) {
  logFile_ = logFile;
  std::vector<std::string> argv{program, "-data", dataDir, "-listen", "127.0.0.1:0"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("serve");
  if (auto err = process_.Start(argv, bench::CurrentEnv(), logFile)) return err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = bench::ReadSmallFile(logFile);
    const auto at = text ? text->find(kListening) : std::string::npos;
    if (at != std::string::npos) {
      const char* first = text->data() + at + kListening.size();
      unsigned port = 0;
      auto [end, ec] = std::from_chars(first, text->data() + text->size(), port);
      if (ec == std::errc() && port > 0 && port <= 65535) {
        port_ = static_cast<std::uint16_t>(port);
        return {};
      }
    }
    if (!process_.Running()) return errs::Error::New("the relay ended at start:\n" + LogTail());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.Stop();
  return errs::Error::New("the relay did not listen within 20 s:\n" + LogTail());
}

void RelayRun::Kill() {
  if (process_.Pid() > 0) ::kill(process_.Pid(), SIGKILL);
  process_.Stop();  // reaps it
}

std::string RelayRun::LogTail(std::size_t bytes) const {
  auto text = bench::ReadSmallFile(logFile_);
  if (!text || text->empty()) return "(the relay logged nothing)";
  return text->size() > bytes ? "..." + text->substr(text->size() - bytes) : *text;
}

std::size_t RelayRun::LogCount(std::string_view needle) const {
  auto text = bench::ReadSmallFile(logFile_);
  if (!text) return 0;
  std::size_t n = 0;
  // Stepping on by one character counts overlapping hits too: "aa" is found twice in "aaa".
  for (auto at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace relaybench
