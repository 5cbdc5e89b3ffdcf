// The encode path: runs the encode benchmark program and reads its JSON report.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/wait.h>
#include <thread>

#include "parts.hpp"
#include "proc.hpp"
#include "program.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

// Runs the encode benchmark as a child process and turns one entry of its JSON report into figures
// per chunk. The report and the program's output go to separate files in the caller's folder, and
// the report is read only after the program has ended. The same name serves as the filter on the
// command line and as the key for finding the entry afterwards.
constexpr std::string_view kBenchmark = "BM_AppendOutputMessage/4096";
// Has to agree with the number that ends kBenchmark: it is reported as the chunk size without
// being checked against the JSON.
constexpr std::size_t kChunkBytes = 4096;

// Whole numbers parse as integers, not doubles, so all three number kinds are accepted. A missing
// or non-numeric key gives 0.
double numberAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return 0;
}

// Nanoseconds per unit of google benchmark's time_unit.
double nanosPer(std::string_view unit) {
  if (unit == "us") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  return 1;
}

}  // namespace

errs::Result<EncodeFigures> MeasureEncode(const std::string& program, double minTime,
                                          const std::string& dir) {
  const std::string json = dir + "/encode.json";
  const std::string log = dir + "/encode.log";
  // The filter is a regular expression; the closing $ keeps out longer names, such as one ending
  // in /40960.
  std::vector<std::string> argv{program, "--benchmark_filter=" + std::string(kBenchmark) + "$",
                                "--benchmark_out=" + json, "--benchmark_out_format=json"};
  if (minTime > 0) argv.push_back("--benchmark_min_time=" + std::to_string(minTime));
  {
    Program run;
    if (auto err = run.Start(argv, CurrentEnv(), log)) return err;
    const auto deadline = Clock::now() + 300s;
    while (run.Running()) {
      if (Clock::now() > deadline) return errs::Error::New("the encode benchmark took over 300 s");
      std::this_thread::sleep_for(50ms);
    }
  }
  auto text = ReadSmallFile(json);
  // The exit status is not looked at: a report that cannot be read is the sign of failure, and the
  // log is then quoted.
  if (!text) {
    auto out = ReadSmallFile(log);
    return errs::Error::New("the encode benchmark wrote no report" +
                            (out ? ":\n" + *out : std::string()));
  }
  boost::system::error_code ec;
  auto doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object()) return errs::Error::New("cannot read " + json);
  const auto* list = doc.as_object().if_contains("benchmarks");
  if (list == nullptr || !list->is_array()) return errs::Error::New("no benchmarks in " + json);
  for (const auto& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    const auto& b = entry.as_object();
    const auto* name = b.if_contains("name");
    if (name == nullptr || !name->is_string() || name->as_string() != kBenchmark) continue;
    // Scales cpu_time to nanoseconds: 1.5 with unit "us" becomes 1,500, and without a unit the
    // number is taken as nanoseconds.
    const auto* unit = b.if_contains("time_unit");
    EncodeFigures f;
    f.chunkBytes = kChunkBytes;
    // CPU time, as the benchmark's own bytes_per_second uses: on a busy machine the wall clock
    // also counts other programs' turns.
    f.nsPerChunk = numberAt(b, "cpu_time") *
                   nanosPer(unit && unit->is_string() ? std::string_view(unit->as_string()) : "ns");
    f.gibPerSecond = numberAt(b, "bytes_per_second") / double(1ull << 30);
    f.allocsPerChunk = numberAt(b, "allocs_per_iter");
    return f;
  }
  return errs::Error::New(std::string(kBenchmark) + " is missing from " + json);
}

}  // namespace bench
