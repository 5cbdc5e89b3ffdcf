// Speed of AppendOutputMessage on 4,096-byte chunks of terminal output into a reused string, of
// decoding an "input" message of keystrokes the other way, and of base64 decoding alone, with the
// heap allocations made per call counted by a replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/base64.hpp"
#include "protocol/messages.hpp"

namespace {

std::atomic<size_t> allocations{0};

void* countedAlloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
  return countedAlloc(size);
}
void* operator new[](size_t size) {
  return countedAlloc(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

// What a terminal sends: text with colour and cursor escapes, UTF-8, line ends, and some
// arbitrary binary bytes, cycled from a small pseudo-random generator so every run is the same.
std::string terminalChunk(size_t size) {
  const char* pieces[] = {"\x1b[1;32m",   "user@host",  ":~/src$ ",
                          "\x1b[0m",      "ls -la\r\n", "drwxr-xr-x",
                          " 2 root ",     "4096 ",      "\xe2\x94\x80\xe2\x94\x80",
                          "h\xc3\xa9llo", "\x1b[K",     "\x1b[24;1H",
                          "\t",           "\x07",       "\xff\xfe\x00"};
  std::string s;
  uint32_t state = 12345;
  while (s.size() < size) {
    state = state * 1103515245 + 12345;
    s += pieces[(state >> 16) % std::size(pieces)];
  }
  s.resize(size);
  return s;
}

void BM_AppendOutputMessage(benchmark::State& state) {
  const std::string chunk = terminalChunk(static_cast<size_t>(state.range(0)));
  std::string out;
  out.reserve(protocol::OutputMessageSize("main", chunk.size()));
  const size_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    protocol::AppendOutputMessage(out, "main", chunk);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const size_t made = allocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AppendOutputMessage)->Arg(4096)->Arg(64);

// Decode and ParsePayload of an "input" message carrying that many bytes, as the bridge takes it.
void BM_DecodeInput(benchmark::State& state) {
  const std::string chunk = terminalChunk(static_cast<size_t>(state.range(0)));
  const auto message =
      protocol::NewMessage(protocol::TypeInput, protocol::InputPayload{"main", chunk});
  const std::string text = protocol::Encode(message);
  const size_t before = allocations.load();
  for (auto _ : state) {
    auto decoded = protocol::Decode(text);
    protocol::InputPayload input;
    if (!decoded || decoded->ParsePayload(input) || input.Data.size() != chunk.size()) {
      state.SkipWithError("the input message did not decode");
      return;
    }
    benchmark::DoNotOptimize(input.Data.data());
  }
  const size_t made = allocations.load() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeInput)->Arg(4096)->Arg(64);

// Base64Decode of the encoding of that many bytes of terminal output, as the relay decodes a
// bridge's output for a page's binary frames and the bridge decodes input; the reference decoder,
// a character at a time, beside it.
template <errs::Error (*decode)(std::string_view, std::string&)>
void decodeBench(benchmark::State& state) {
  const std::string chunk = terminalChunk(static_cast<size_t>(state.range(0)));
  std::string text(protocol::Base64EncodedSize(chunk.size()), '\0');
  protocol::Base64Encode(text.data(), chunk);
  std::string out;
  for (auto _ : state) {
    if (decode(text, out) || out.size() != chunk.size()) {
      state.SkipWithError("the text did not decode");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
void BM_Base64Decode(benchmark::State& state) {
  decodeBench<protocol::Base64Decode>(state);
}
void BM_Base64DecodeByCharacter(benchmark::State& state) {
  decodeBench<protocol::Base64DecodeByCharacter>(state);
}
BENCHMARK(BM_Base64Decode)->Arg(4096)->Arg(65536)->Arg(64);
BENCHMARK(BM_Base64DecodeByCharacter)->Arg(4096)->Arg(65536)->Arg(64);

// The console report, followed by one line per run with its speed in GiB/s of terminal bytes
// (the bytes_per_second column uses binary prefixes too, but terse ones).
class GiBReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // A spread or a ratio of speeds is no speed.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
          run.aggregate_name != "median") {
        continue;
      }
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      lines_ +=
          run.benchmark_name() + ": " + std::to_string(it->second.value / (1 << 30)) + " GiB/s\n";
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fputs(lines_.c_str(), stdout);
  }

 private:
  std::string lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GiBReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
