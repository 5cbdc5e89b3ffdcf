// The soak run, step by step.
#include "run.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "bridge_process.hpp"
#include "keys.hpp"
#include "peer.hpp"
#include "proc_stats.hpp"
#include "report.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/temp_dir.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 100;
constexpr int kRows = 30;
// Output each session must have sent before sampling starts: its loop is clearly running.
constexpr uint64_t kStreamingBytes = 64 * 1024;

// Everything the run needs alive at once, torn down in reverse order.
struct Stage {
  support::PrivateTmux tmux;
  support::TempDir logs;
  standin::Relay relay;
  BridgeProcess bridge;
  std::shared_ptr<standin::Conn> conn;
  std::unique_ptr<Peer> peer;
};

class Runner {
 public:
  Runner(const Options& o, const std::atomic<bool>& interrupted, const Printer& print)
      : o_(o), interrupted_(interrupted), print_(print) {
    for (int i = 0; i < o.sessions; ++i) rec_.names.push_back(SessionName(i));
    rec_.warmupSeconds = static_cast<double>(o.warmup.count());
  }

  Record Go() {
    if (auto err = setUp()) {
      rec_.aborted = err.Text();
    } else if (auto err = sample()) {
      rec_.aborted = err.Text();
    } else if (auto err = askForMarkers()) {
      rec_.aborted = err.Text();
    }
    finish();
    return std::move(rec_);
  }

 private:
  std::string errFile() const { return st_.logs.Path() + "/bridge.err"; }

  // Waits until done() holds, for at most `limit`; fails when the bridge ends or the run is
  // interrupted meanwhile.
  template <class Done>
  errs::Error waitFor(const std::string& what, std::chrono::seconds limit, Done done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (interrupted_) return errs::Error::New("interrupted while waiting for " + what);
      if (!st_.bridge.Running())
        return errs::Error::New("the bridge ended while waiting for " + what);
      if (st_.peer && st_.peer->Disconnected()) {
        return errs::Error::New("the bridge disconnected while waiting for " + what);
      }
      if (Clock::now() >= deadline) return errs::Error::New("timed out waiting for " + what);
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  errs::Error setUp() {
    if (auto err = st_.tmux.StartServer()) return errs::Error::Wrap("tmux server", err);
    if (auto err = st_.relay.Start()) return errs::Error::Wrap("stand-in relay", err);
    print_("Bridge: " + o_.binary + "\nRelay: " + st_.relay.Url() +
           "\nTMUX_TMPDIR: " + st_.tmux.Dir() + "\n");
    if (auto err = st_.bridge.Start({o_.binary, "-server", st_.relay.Url(), "connect", "soak"},
                                    st_.logs.Path() + "/bridge.out", errFile())) {
      return err;
    }
    st_.conn = st_.relay.Accept(30s);
    if (!st_.conn || !st_.conn->Upgraded()) return errs::Error::New("the bridge did not connect");
    if (!st_.conn->Receive(30s)) return errs::Error::New("no hello from the bridge");
    st_.peer = std::make_unique<Peer>(st_.conn, rec_.names);
    Peer& peer = *st_.peer;

    // Created through the bridge; each creation is answered with a session list.
    for (const auto& name : rec_.names) {
      protocol::SessionCreatePayload create;
      create.Name = name;
      peer.Send(protocol::TypeSessionCreate, create);
    }
    const uint64_t sessions = rec_.names.size();
    if (auto err =
            waitFor("the session lists", 120s, [&] { return peer.SessionLists() >= sessions; })) {
      return err;
    }

    // All attached at once, then the loop typed into every shell.
    for (const auto& name : rec_.names) {
      protocol::AttachPayload attach;
      attach.Session = name;
      attach.Cols = kCols;
      attach.Rows = kRows;
      peer.Send(protocol::TypeAttach, attach);
    }
    for (const auto& name : rec_.names) peer.Type(name, CommandKeys(o_.command));
    auto streaming = [&] {
      for (uint64_t b : peer.Bytes()) {
        if (b < kStreamingBytes) return false;
      }
      return true;
    };
    if (auto err = waitFor("every session to stream", 180s, streaming)) return err;
    print_("All " + std::to_string(sessions) + " sessions attached and printing.\n\n");
    return {};
  }

  errs::Error takeSample(Clock::time_point t0) {
    auto usage = SampleProcess(st_.bridge.Pid());
    if (!usage) return errs::Error::Wrap("sampling the bridge", usage.error());
    Sample s;
    s.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    s.rssKiB = usage->rssKiB;
    s.fds = usage->fds;
    s.threads = usage->threads;
    s.children = usage->children;
    s.zombies = usage->zombies;
    s.bytes = st_.peer->Bytes();
    print_(TableRow(s, rec_.samples.empty() ? nullptr : &rec_.samples.back()));
    rec_.samples.push_back(std::move(s));
    return {};
  }

  errs::Error sample() {
    print_(TableHeader());
    const auto t0 = Clock::now();
    const auto steps = o_.duration / o_.interval;
    for (long k = 0; k <= steps; ++k) {
      const auto at = t0 + k * o_.interval;
      if (auto err =
              waitFor("the next sample", o_.interval + 5s, [&] { return Clock::now() >= at; })) {
        return err;
      }
      if (auto err = takeSample(t0)) return err;
    }
    print_("\n");
    return {};
  }

  // Stops every loop with Ctrl-C and has each shell print its marker; sessions that do not
  // answer get the keys again, a few times.
  errs::Error askForMarkers() {
    Peer& peer = *st_.peer;
    // What the bridge logged while the sessions ran; the end of the run logs by design.
    rec_.logLines = readLog();
    peer.WatchMarkers();
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds && !peer.AllAnswered(); ++round) {
      auto answered = peer.Answered();
      for (std::size_t i = 0; i < rec_.names.size(); ++i) {
        if (!answered[i]) peer.Type(rec_.names[i], InterruptKeys);
      }
      // The shell needs a moment to stop the loop and show its prompt; typed keys would
      // otherwise be flushed with the interrupted line.
      std::this_thread::sleep_for(1s);
      for (std::size_t i = 0; i < rec_.names.size(); ++i) {
        if (!answered[i]) peer.Type(rec_.names[i], MarkKeys(rec_.names[i]));
      }
      auto err = waitFor("the markers", 20s, [&] { return peer.AllAnswered(); });
      if (err && err.Text().find("timed out") == std::string::npos) return err;
      if (round > 1 || err) {
        print_("Marker round " + std::to_string(round) + ": " +
               std::to_string(countTrue(peer.Answered())) + " of " +
               std::to_string(rec_.names.size()) + " answered\n");
        describeSilent(peer.Answered());
      }
    }
    rec_.answered = peer.Answered();
    return {};
  }

  static std::size_t countTrue(const std::vector<bool>& v) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
  }

  std::vector<std::string> readLog() const {
    std::vector<std::string> lines;
    std::ifstream in(errFile());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // For sessions that have not answered: whether tmux's screen shows the marker (the stream
  // lost it) or not (the shell did not run the command), and the screen's last lines.
  void describeSilent(const std::vector<bool>& answered) {
    for (std::size_t i = 0; i < answered.size() && i < rec_.names.size(); ++i) {
      if (answered[i]) continue;
      auto screen =
          st_.tmux.TmuxOutput({"capture-pane", "-p", "-t", "=tmb-" + rec_.names[i] + ":"});
      std::string text = screen ? *screen : screen.error().Text();
      bool onScreen = screen && text.find(Marker(rec_.names[i])) != std::string::npos;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      auto cut = text.size() > 240 ? text.size() - 240 : 0;
      print_("  " + rec_.names[i] + ": no marker in the output; tmux's screen " +
             (onScreen ? "shows it" : "does not") + "; it ends with:\n" + text.substr(cut) + "\n");
    }
  }

  void finish() {
    auto existing = st_.tmux.SessionNames();
    for (const auto& name : rec_.names) {
      rec_.exists.push_back(std::find(existing.begin(), existing.end(), "tmb-" + name) !=
                            existing.end());
    }
    rec_.connections = st_.relay.Connections();
    if (rec_.logLines.empty()) rec_.logLines = readLog();

    if (st_.bridge.Running() && st_.peer && !st_.peer->Disconnected()) {
      st_.peer->SendBare(protocol::TypeBridgeShutdown);
      if (auto end = st_.bridge.WaitExit(20s); end && end->signal == 0) {
        rec_.exitStatus = end->status;
      }
    } else if (auto end = st_.bridge.Ended(); end && end->signal == 0) {
      rec_.exitStatus = end->status;
    }
    // Whatever still runs ends with the stage: the bridge by its pid, then the tmux server.
  }

  const Options& o_;
  const std::atomic<bool>& interrupted_;
  const Printer& print_;
  Record rec_;
  Stage st_;
};

}  // namespace

Record Run(const Options& o, const std::atomic<bool>& interrupted, const Printer& print) {
  Runner runner(o, interrupted, print);
  return runner.Go();
}

}  // namespace soak
