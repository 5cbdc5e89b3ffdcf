// The bridge-only echo figure: the stream benchmark run for its echo part alone, and its echo
// table read back ("subject p50 p90 p99 max" in milliseconds, after the "Keystroke echo:" line).
#include <sstream>
#include <thread>

#include "parts.hpp"
#include "stream/proc.hpp"
#include "stream/program.hpp"

namespace relaybench {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 300s;
constexpr std::string_view kTableStart = "Keystroke echo:";
constexpr int kSubjectWidth = 11;  // the stream report's subject column

std::vector<EchoFigures> parseEchoTable(const std::string& report) {
  std::vector<EchoFigures> out;
  const auto start = report.find(kTableStart);
  if (start == std::string::npos) return out;
  std::istringstream lines(report.substr(start));
  std::string line;
  std::getline(lines, line);  // the title
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line) && line.size() > kSubjectWidth) {
    EchoFigures e;
    e.subject = line.substr(0, kSubjectWidth);
    e.subject.erase(e.subject.find_last_not_of(' ') + 1);
    std::istringstream numbers(line.substr(kSubjectWidth));
    if (!(numbers >> e.ms.p50 >> e.ms.p90 >> e.ms.p99 >> e.ms.max)) break;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

errs::Result<std::vector<EchoFigures>> MeasureStreamEcho(const std::string& program, int keys,
                                                         const std::string& logFile) {
  bench::Program run;
  const std::vector<std::string> argv{program, "--parts=echo", "--keys=" + std::to_string(keys)};
  if (auto err = run.Start(argv, bench::CurrentEnv(), logFile)) return err;
  const auto deadline = Clock::now() + kBound;
  while (run.Running()) {
    if (Clock::now() >= deadline) {
      run.Stop();
      return errs::Error::New(program + " did not finish within 300 s");
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::string report = bench::ReadSmallFile(logFile).value_or("");
  auto rows = parseEchoTable(report);
  if (rows.empty()) {
    return errs::Error::New("no echo table in the output of " + program + ":\n" +
                            report.substr(report.size() > 2000 ? report.size() - 2000 : 0));
  }
  for (auto& row : rows) {
    row.ms.count = static_cast<std::size_t>(keys);
    row.subject = "stream bench: " + row.subject;
  }
  return rows;
}

}  // namespace relaybench
