// The stream benchmark: the bridge beside the floor (a local tmux client read directly) on a
// private tmux server, for throughput, keystroke echo, memory and idle cost, and the encoder.
// Prints the figures and the targets; exits 0 whenever the measurements themselves succeeded.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "options.hpp"
#include "parts.hpp"
#include "proc.hpp"
#include "report.hpp"
#include "support/standin/pki.hpp"

#ifndef VELLICOR_PROGRAM
#define VELLICOR_PROGRAM "vellicor"
#endif
#ifndef BENCH_ENCODE_PROGRAM
#define BENCH_ENCODE_PROGRAM "bench_encode"
#endif

namespace bench {
namespace {

void progress(const std::string& text) {
  std::fprintf(stderr, "[bench] %s\n", text.c_str());
}

// Shows what the bridges logged, for a measurement that failed; the folder goes away at the end.
void showBridgeLogs(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("vellicor-")) continue;
    auto text = ReadSmallFile(entry.path().string());
    if (!text) continue;
    if (text->size() > 3000) *text = "..." + text->substr(text->size() - 3000);
    std::fprintf(stderr, "---- %s ----\n%s\n", file.c_str(), text->c_str());
  }
}

class Suite {
 public:
  Suite(const Options& o, Stage& stage) : o_(o), stage_(stage) {}

  // Runs the chosen parts; false when any of them could not be measured.
  bool Run() {
    if (o_.throughput) note(throughput());
    if (o_.paced) note(paced());
    if (o_.echo) note(echo());
    if (o_.memory) note(memory());
    if (o_.encode) note(encode());
    return ok_;
  }

  const Results& Figures() const { return results_; }

 private:
  void note(const errs::Error& err) {
    if (!err) return;
    ok_ = false;
    std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
  }

  // A fresh bridge process for one part, so each part's figures are its own.
  errs::Result<std::unique_ptr<Subject>> bridge(const std::string& part, bool tls) {
    BridgeSetup setup;
    setup.program = o_.vellicor;
    setup.label = tls ? "wss" : "ws";
    setup.logFile = stage_.Dir() + "/vellicor-" + part + "-" + setup.label + ".log";
    if (tls) {
      if (!pki_) {
        pki_ = std::make_unique<standin::TestPKI>();
        if (pki_->Status()) return errs::Error::Wrap("making test certificates", pki_->Status());
      }
      setup.tls = true;
      setup.certFile = pki_->Server().cert;
      setup.keyFile = pki_->Server().key;
      setup.caFile = pki_->CaFile();
    }
    return StartBridge(setup);
  }

  // The subjects throughput and paced runs compare, fresh for the part: the floor, the floor
  // sending, the bridge over ws and over wss.
  struct Compared {
    std::vector<std::unique_ptr<Subject>> owned;
    std::vector<Subject*> All() const {
      std::vector<Subject*> all;
      for (const auto& s : owned) all.push_back(s.get());
      return all;
    }
  };
  errs::Result<Compared> compared(const std::string& part, const std::string& what) {
    progress(part + ": " + what + " x " + std::to_string(o_.rounds) +
             " round(s) for the floor, the floor sending, the bridge over ws and over wss");
    Compared c;
    c.owned.push_back(MakeFloor());
    c.owned.push_back(MakeFloorWithSend());
    for (bool tls : {false, true}) {
      auto b = bridge(part, tls);
      if (!b) return b.error();
      c.owned.push_back(std::move(*b));
    }
    return c;
  }

  errs::Error throughput() {
    auto c = compared("throughput", std::to_string(o_.mib) + " MiB");
    if (!c) return c.error();
    auto figures = MeasureThroughput(stage_, c->All(), o_.mib, o_.rounds);
    if (!figures) return figures.error();
    results_.throughput = *figures;
    return {};
  }

  errs::Error paced() {
    auto c = compared("paced", std::to_string(o_.pacedLines) + " lines");
    if (!c) return c.error();
    auto figures = MeasurePaced(stage_, c->All(), o_.pacedLines, o_.rounds);
    if (!figures) return figures.error();
    results_.paced = *figures;
    results_.pacedLines = o_.pacedLines;
    return {};
  }

  errs::Error echo() {
    progress("echo: " + std::to_string(o_.keys) + " keystrokes for the floor and the bridge");
    auto floor = MakeFloor();
    auto floorEcho = MeasureEcho(stage_, *floor, o_.keys);
    if (!floorEcho) return floorEcho.error();
    auto ws = bridge("echo", false);
    if (!ws) return ws.error();
    auto bridgeEcho = MeasureEcho(stage_, **ws, o_.keys);
    if (!bridgeEcho) return bridgeEcho.error();
    results_.echo = {*floorEcho, *bridgeEcho};
    return {};
  }

  errs::Error memory() {
    progress("memory and idle: " + std::to_string(o_.sessions) + " sessions, " +
             std::to_string(o_.idleSeconds) + " idle seconds");
    auto ws = bridge("memory", false);
    if (!ws) return ws.error();
    auto m = MeasureMemory(stage_, **ws, o_.sessions, o_.idleSeconds);
    if (!m) return m.error();
    results_.memory = *m;
    return {};
  }

  errs::Error encode() {
    progress("encode: " + o_.benchEncode);
    auto e = MeasureEncode(o_.benchEncode, o_.encodeMinTime, stage_.Dir());
    if (!e) return e.error();
    results_.encode = *e;
    return {};
  }

  const Options& o_;
  Stage& stage_;
  std::unique_ptr<standin::TestPKI> pki_;
  Results results_;
  bool ok_ = true;
};

int run(int argc, char** argv) {
  Options defaults;
  defaults.vellicor = VELLICOR_PROGRAM;
  defaults.benchEncode = BENCH_ENCODE_PROGRAM;
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defaults);
  if (!opts) {
    std::fprintf(stderr, "%s\n%s", opts.error().Text().c_str(), Usage(argv[0]).c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  // A peer that went away must fail a write, not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    Stage stage;
    if (auto err = stage.Open()) {
      std::fprintf(stderr, "measurement failed: %s\n", err.Text().c_str());
      return 1;
    }
    stage.SetCpuPins({opts->pinBridge, opts->pinTmuxServer, opts->pinTmuxClients});
    const std::string loadBefore = LoadAverage();
    Suite suite(*opts, stage);
    const bool ok = suite.Run();
    if (!ok) showBridgeLogs(stage.Dir());
    std::printf("Machine: %u CPUs, load average %s at the start, %s at the end.\n\n",
                std::thread::hardware_concurrency(), loadBefore.c_str(), LoadAverage().c_str());
    std::fputs(FormatReport(suite.Figures()).c_str(), stdout);
    return ok ? 0 : 1;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "measurement failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  return bench::run(argc, argv);
}
