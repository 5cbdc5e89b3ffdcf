// The cluster benchmark: three vellicor-relay nodes and a real redis-server on loopback, with the
// relay benchmark's fake bridges, pages and real-bridge scene. Prints the figures; exits 0
// whenever the measurements themselves succeeded.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "fleet_holder.hpp"
#include "machine.hpp"
#include "options.hpp"
#include "parts.hpp"
#include "report.hpp"
#include "scratch.hpp"
#include "stream/proc.hpp"

#ifndef VELLICOR_RELAY_PROGRAM
#define VELLICOR_RELAY_PROGRAM "vellicor-relay"
#endif
#ifndef VELLICOR_PROGRAM
#define VELLICOR_PROGRAM "vellicor"
#endif

namespace clusterbench {

void Progress(const std::string& text) {
  std::fprintf(stderr, "[bench-cluster] %s\n", text.c_str());
}

namespace {

int run(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--hold-fleet") return HoldFleet(argv[2], argv[3]);
  Options defaults;
  defaults.relay = VELLICOR_RELAY_PROGRAM;
  defaults.vellicor = VELLICOR_PROGRAM;
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defaults);
  if (!opts) {
    std::fprintf(stderr, "%s\n%s", opts.error().Text().c_str(), Usage(argv[0]).c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // This process holds a descriptor per fake bridge (30,000 for three nodes of 10,000), and the
  // nodes inherit the limit: as many as the system lets it, above the hard limit where it may.
  const rlimit files = relaybench::RaiseDescriptorLimit(262'144);
  try {
    relaybench::Scratch scratch;
    if (auto err = scratch.Make()) {
      std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
      return 1;
    }
    const std::string loadBefore = bench::LoadAverage();
    Results results;
    bool ok = true;
    {
      relaybench::Loop loop;
      using Part = errs::Error (*)(relaybench::Loop&, const Options&, const std::string&, Results&);
      const std::pair<bool, Part> parts[] = {{opts->echo, &MeasureEcho},
                                             {opts->stream, &MeasureStream},
                                             {opts->idle, &MeasureIdle},
                                             {opts->recovery, &MeasureRecovery}};
      for (const auto& [wanted, part] : parts) {
        if (!wanted) continue;
        if (auto err = part(loop, *opts, scratch.Path(), results)) {
          ok = false;
          std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
        }
      }
    }
    std::fputs(relaybench::MachineLine(loadBefore, files).c_str(), stdout);
    std::fputs(FormatReport(results).c_str(), stdout);
    if (!ok || std::getenv("BENCH_CLUSTER_KEEP") != nullptr) {
      scratch.Keep();
      std::fprintf(stderr, "The nodes', Redis's and the bridge's logs are kept in %s\n",
                   scratch.Path().c_str());
    }
    return ok ? 0 : 1;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "measurement failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace clusterbench

int main(int argc, char** argv) {
  return clusterbench::run(argc, argv);
}
