// The bridge as a subject: the real program, connected to a lean WebSocket peer in this process
// that plays the relay (attach and input messages out, output messages counted and scanned).
#include "proc.hpp"
#include "program.hpp"
#include "protocol/messages.hpp"
#include "subject.hpp"
#include "support/standin/bench_peer.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

// Runs the bridge program as a child process and drives it through a peer in this process.
// StartBridge hands out the subject only once the peer is up, the program has been started with
// the peer's URL and its hello has been seen, so a caller can attach at once. Attach and input
// then go out as encoded messages through the peer, while output comes back through the handlers
// and counters the peer keeps by session name. CPU time is read from the child's pid, which keeps
// the peer's own work out of it.
constexpr auto kHelloBound = 15s;

std::string attachMessage(const std::string& name) {
  protocol::AttachPayload p;
  p.Session = name;
  p.Cols = 120;
  p.Rows = 30;
  return protocol::Encode(protocol::NewMessage(protocol::TypeAttach, p));
}

std::string inputMessage(const std::string& name, std::string keys) {
  protocol::InputPayload p;
  p.Session = name;
  p.Data = std::move(keys);
  return protocol::Encode(protocol::NewMessage(protocol::TypeInput, p));
}

// The last lines of the bridge's log, to show with a failure.
std::string logTail(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text || text->empty()) return "(the bridge wrote nothing)";
  const std::size_t keep = 2000;
  // A log of 2,500 bytes is shown as "..." and its last 2,000; one of 2,000 or fewer is shown
  // whole.
  return text->size() > keep ? "..." + text->substr(text->size() - keep) : *text;
}

class Bridge final : public Subject {
 public:
  explicit Bridge(std::string label) : label_(std::move(label)) {}

  errs::Error Start(const BridgeSetup& setup) {
    standin::StartOptions options;
    options.tls = setup.tls;
    options.certFile = setup.certFile;
    options.keyFile = setup.keyFile;
    // The peer comes first because its URL goes on the program's command line.
    if (auto err = peer_.Start(options)) return errs::Error::Wrap("starting the peer", err);
    auto env = CurrentEnv();
    if (setup.tls) env = EnvWith(env, "SSL_CERT_FILE", setup.caFile.c_str());
    const std::vector<std::string> argv{setup.program, "-server", peer_.Url(), "connect",
                                        "bench-token"};
    if (auto err = process_.Start(argv, env, setup.logFile)) return err;
    if (!peer_.WaitHellos(1, kHelloBound)) {
      return errs::Error::New("the bridge (" + label_ +
                              ") did not say hello within 15 s; its log:\n" +
                              logTail(setup.logFile));
    }
    return {};
  }

  std::string Name() const override { return "bridge " + label_; }

  errs::Error Attach(const std::string& name) override {
    if (!peer_.Send(attachMessage(name))) return errs::Error::New("the bridge is not connected");
    return {};
  }

  bool SetHandler(const std::string& name, Handler handler) override {
    // An empty handler has to reach the peer as null: wrapped in the lambda below, it would count
    // as set and be called.
    if (!handler) return peer_.SetHandler(name, nullptr);
    return peer_.SetHandler(name, [h = std::move(handler)](const standin::OutputChunk& c) {
      h(Chunk{c.data, c.wireBytes, c.at});
    });
  }

  std::optional<Clock::time_point> Type(const std::string& name, std::string keys) override {
    return peer_.Send(inputMessage(name, std::move(keys)));
  }

  // The echo measurement calls this from inside its handler for each key after the first, and
  // times that key's echo from the value returned.
  Clock::time_point TypeFromHandler(const std::string& name, std::string keys) override {
    return peer_.SendFromHandler(inputMessage(name, std::move(keys)));
  }

  std::uint64_t Chunks(const std::string& name) const override {
    return peer_.Counters(name).messages;
  }

  Clock::time_point LastChunk(const std::string& name) const override {
    return peer_.Counters(name).last;
  }

  std::optional<pid_t> MeasuredPid() const override { return process_.Pid(); }

  std::optional<std::uint64_t> CpuNanos() const override { return bench::CpuNanos(process_.Pid()); }

 private:
  std::string label_;
  standin::BenchPeer peer_;  // first: outlives the bridge, which would otherwise start redialing
  Program process_;
};

}  // namespace

errs::Result<std::unique_ptr<Subject>> StartBridge(const BridgeSetup& setup) {
  auto bridge = std::make_unique<Bridge>(setup.label);
  if (auto err = bridge->Start(setup)) return err;
  return std::unique_ptr<Subject>(std::move(bridge));
}

}  // namespace bench
