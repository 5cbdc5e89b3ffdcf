// Setting up the real bridge, its tmux server and the page that views it.
#include "bridge_scene.hpp"

#include <thread>
#include <tuple>

#include "seed.hpp"
#include "stream/proc.hpp"
#include "support/tmux/wait.hpp"

namespace relaybench {

namespace {

using namespace std::chrono_literals;

// Brings up tmux sessions, a bridge process and a page, then lets a caller view a session and
// watch its output. Open must succeed before View, because it creates the page and stores the
// machine id that View opens sessions with. The page is used only inside calls run on the loop,
// while the waiting is done by polling from the calling thread. Failures of the bridge are
// reported with the tail of its log.
bool hasSession(const Page::MachineState& m, std::string_view name) {
  for (const auto& s : m.sessions) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

BridgeScene::~BridgeScene() {
  if (page_) {
    loop_.Call([this] {
      page_->SetHandler(nullptr);
      page_->Close();
      page_.reset();
      for (auto& p : others_) p->Close();
      others_.clear();
    });
  }
  bridge_.Stop();
}

errs::Error BridgeScene::Open(const RelayRun& relay, const std::string& program,
                              const std::string& token, const std::string& cookie,
                              std::uint64_t genBytes, const std::string& logFile, int pages,
                              const RelayRun* pageRelay, bool binary) {
  if (auto err = stage_.Open()) return err;
  if (auto err = stage_.NewSession(std::string(kGenSession), stage_.GeneratorCommand(genBytes))) {
    return err;
  }
  if (auto err = stage_.NewSession(std::string(kEchoSession), stage_.EchoCommand())) return err;

  // The private tmux server's TMUX_TMPDIR is in this process's environment by now.
  auto env = bench::CurrentEnv();
  for (const char* name : {"TMUX", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    env = bench::EnvWith(env, name, nullptr);
  }
  logFile_ = logFile;
  const std::vector<std::string> argv{
      program, "-server", "ws://127.0.0.1:" + std::to_string(relay.Port()), "connect", token};
  if (auto err = bridge_.Start(argv, env, logFile)) return err;

  const std::uint16_t pagePort = (pageRelay != nullptr ? *pageRelay : relay).Port();
  page_ = loop_.Call(
      [&] { return std::make_shared<Page>(loop_.Executor(), pagePort, cookie, binary); });
  if (auto err = loop_.Await(page_->Connect())) return errs::Error::Wrap("the page", err);
  for (int i = 1; i < pages; ++i) {
    auto other = loop_.Call(
        [&] { return std::make_shared<Page>(loop_.Executor(), pagePort, cookie, binary); });
    if (auto err = loop_.Await(other->Connect())) return errs::Error::Wrap("another page", err);
    others_.push_back(std::move(other));
  }
  const std::string machine(kTmuxMachine);
  const bool shown = support::WaitUntil(
      [&] {
        return loop_.Call([&] {
          auto m = page_->Machine(machine);
          if (!m || !m->online || !hasSession(*m, kGenSession) || !hasSession(*m, kEchoSession)) {
            return false;
          }
          machineId_ = m->id;
          return true;
        });
      },
      20s);
  if (!shown) {
    return errs::Error::New(
        "the page did not see the bridge's machine online with its sessions "
        "within 20 s; the bridge's log:\n" +
        BridgeLogTail());
  }
  return {};
}

errs::Error BridgeScene::View(std::string_view session) {
  const std::string name(session);
  const Page::Counters before = loop_.Call([&] {
    page_->SetHandler(nullptr);
    for (auto& p : others_) p->Open(machineId_, name, 120, 30);
    page_->Open(machineId_, name, 120, 30);
    return page_->Count();
  });
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto [drawn, last, error] = loop_.Call([&] {
      const auto& c = page_->Count();
      return std::tuple(c.resets > before.resets && c.outputMessages > before.outputMessages,
                        page_->LastOutput(),
                        c.errors > before.errors ? page_->LastError() : std::string());
    });
    if (!error.empty()) return errs::Error::New("opening " + name + ": " + error);
    if (drawn && Clock::now() - last >= 300ms) return {};
    if (Clock::now() >= deadline) {
      return errs::Error::New("session " + name + " was not drawn on the page within 10 s");
    }
    std::this_thread::sleep_for(20ms);
  }
}

void BridgeScene::Watch(Page::Handler handler) {
  loop_.Call([&] { page_->SetHandler(std::move(handler)); });
}

std::string BridgeScene::BridgeLogTail() const {
  auto text = bench::ReadSmallFile(logFile_);
  if (!text || text->empty()) return "(the bridge logged nothing)";
  // A log of 3,500 bytes gives "..." and its bytes from offset 500 on; one of exactly 3,000 is
  // returned whole.
  return text->size() > 3000 ? "..." + text->substr(text->size() - 3000) : *text;
}

}  // namespace relaybench
