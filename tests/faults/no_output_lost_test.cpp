// A relay that reads slowly (it stops for a second or two at a time) while a session prints
// 200,000 lines: the real bridge loses nothing, over plain TCP and over TLS (whose records are
// gathered and sent in pieces as the stalled socket takes them). A terminal emulator fed every
// output message since the attach ends up showing exactly the pane that tmux shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/standin/pki.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr int kCols = 80;
constexpr int kRows = 24;

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Lines without trailing blanks, and without the blank lines at the end.
std::vector<std::string> trimmed(std::vector<std::string> lines) {
  for (auto& l : lines) l = rtrim(l);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A real terminal emulator's screen, fed the bytes of output messages.
class Screen {
 public:
  Screen() : vt_(vterm_new(kRows, kCols), vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    vterm_screen_reset(screen_, 1);
  }
  void Feed(const std::string& bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (int row = 0; row < kRows; ++row) {
      char buf[kCols * 4 + 1] = {};
      VTermRect rect{row, row + 1, 0, kCols};
      size_t n = vterm_screen_get_text(screen_, buf, sizeof buf - 1, rect);
      lines.emplace_back(buf, n);
    }
    return trimmed(lines);
  }
  bool Shows(const std::string& text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_ = nullptr;
};

class NoOutputLost : public ::testing::TestWithParam<bool> {};

TEST_P(NoOutputLost, SlowRelayGetsEverythingTheScreenNeeds) {
  const bool tls = GetParam();
  support::PrivateTmux tmux;
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  standin::Relay relay;
  // A small receive buffer, so that a stalled relay soon leaves the bridge's writes half taken.
  ASSERT_TRUE(!relay.Start({.tls = tls,
                            .certFile = pki.Server().cert,
                            .keyFile = pki.Server().key,
                            .receiveBuffer = 64 * 1024}));
  ASSERT_FALSE(tmux.StartServer());
  auto env = BridgeEnv();
  if (tls) env = WithEnv(env, "SSL_CERT_FILE", pki.CaFile());
  auto bridge = StartBridge(relay.Url(), "tok", env);
  ASSERT_GT(bridge->Pid(), 0) << bridge->StartError();
  auto log = [&] { return "bridge stderr:\n" + bridge->Text(Stream::Err); };
  auto conn = relay.Accept(15s);
  ASSERT_TRUE(conn) << log();
  ASSERT_TRUE(ReadHello(*conn, 10s));
  // Made by the bridge, so the session has no status line: the pane is the whole terminal.
  ASSERT_TRUE(conn->Send(SessionCreateMessage("flood")));
  ASSERT_TRUE(support::WaitUntil([&] { return tmux.HasSession("tmb-flood"); }, 5s)) << log();

  Screen screen;
  auto take = [&](std::chrono::milliseconds wait) {
    auto msg = conn->Receive(wait);
    if (!msg) return false;
    if (auto data = OutputData(*msg, "flood")) screen.Feed(*data);
    return true;
  };
  ASSERT_TRUE(conn->Send(AttachMessage("flood", kCols, kRows)));
  ASSERT_TRUE(conn->Send(InputMessage("flood", "echo READY-$((6*7))\r")));
  ASSERT_TRUE(support::WaitUntil([&] { return take(100ms) && screen.Shows("READY-42"); }, 10s))
      << log();
  ASSERT_TRUE(conn->Send(InputMessage("flood", "seq 200000; echo DONE-$((6*7))\r")));

  // Read a little, stop for 1.5 s, and so on, until the screen shows the end.
  const auto giveUp = Clock::now() + 120s;
  while (!screen.Shows("DONE-42") && Clock::now() < giveUp) {
    const auto readUntil = Clock::now() + 300ms;
    while (Clock::now() < readUntil) take(20ms);
    ASSERT_TRUE(conn->StallReading(true));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(conn->StallReading(false));
  }
  ASSERT_TRUE(screen.Shows("DONE-42")) << log();
  // Then what is left, until the screen is the pane: the prompt after the end may be a while
  // coming on a loaded machine.
  auto pane = [&] {
    std::vector<std::string> lines;
    auto text = tmux.TmuxOutput({"capture-pane", "-p", "-t", "=tmb-flood:"});
    if (!text) return lines;
    for (std::size_t at = 0; at <= text->size();) {
      std::size_t nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      lines.push_back(text->substr(at, nl - at));
      at = nl + 1;
    }
    return trimmed(lines);
  };
  std::vector<std::string> want;
  const auto settleBy = Clock::now() + 30s;
  do {
    while (take(100ms)) {
    }
    want = pane();
  } while (screen.Lines() != want && Clock::now() < settleBy);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(screen.Lines(), want) << log();
  EXPECT_EQ(relay.Connections(), 1u) << log();

  ASSERT_TRUE(bridge->Signal(SIGTERM));
  EXPECT_TRUE(bridge->Wait(10s));
}

INSTANTIATE_TEST_SUITE_P(Transports, NoOutputLost, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace faults
