// The soak program: runs the real bridge with many attached, busy sessions for minutes and
// checks that it neither grows nor leaks. Exit status 0 on PASS, 1 on FAIL, 2 on a bad command
// line.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "options.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int) {
  interrupted = true;
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  soak::Options defaults;
  defaults.binary = VELLICOR_BINARY;
  auto options = soak::ParseOptions(args, defaults);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().Text().c_str(), soak::Usage(argv[0]).c_str());
    return 2;
  }
  if (options->help) {
    print(soak::Usage(argv[0]));
    return 0;
  }

  // Ctrl-C or a kill ends the run early, but through its normal ending, so that the bridge and
  // the tmux server it started do not outlive it.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  print("Soak: " + std::to_string(options->sessions) + " sessions for " +
        std::to_string(options->duration.count()) + " s, a sample every " +
        std::to_string(options->interval.count()) + " s, warm-up " +
        std::to_string(options->warmup.count()) + " s\n");
  try {
    soak::Record record = soak::Run(*options, interrupted, print);
    soak::Verdict verdict = soak::Judge(record);
    print(soak::SessionOutput(record));
    if (!record.logLines.empty()) {
      print("Bridge log during the run (" + std::to_string(record.logLines.size()) +
            " lines, first 10):\n");
      for (std::size_t i = 0; i < record.logLines.size() && i < 10; ++i) {
        print("  " + record.logLines[i] + "\n");
      }
    }
    print(soak::Summary(record, verdict));
    return verdict.Passed() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\nFAIL\n", e.what());
    return 1;
  }
}
