// Attaching to sessions as a remote user lives through it: the stand-in relay plays the user's
// side, a private tmux server holds the sessions, and the bridge runs real tmux clients in
// pseudo-terminals between them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "relay/replay_text.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using support::ClientFixture;
using support::WaitUntil;

template <class T>
std::string encode(std::string_view type, const T& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

// How many descriptors of this process are pseudo-terminal masters.
int openPtmx() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec) == "/dev/ptmx";
  }
  return n;
}

// Whether the process is gone for good: exited and reaped.
bool reaped(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

class AttachTest : public ClientFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start()) << "stand-in did not start";
    ASSERT_FALSE(tmux_.StartServer());
  }

  // Starts the client and returns its first connection, hello read.
  std::shared_ptr<standin::Conn> Connect() {
    Start(relay_.Url());
    return NextConnection();
  }

  // The client's next connection, hello read.
  std::shared_ptr<standin::Conn> NextConnection() {
    conn_ = relay_.Accept(5s);
    if (!conn_) return nullptr;
    auto hello = NextMessage(*conn_);
    if (!hello || hello->Type != protocol::TypeBridgeHello) return nullptr;
    return conn_;
  }

  bool NewSession(const std::string& name) { return !tmux_.NewSession("tmb-" + name); }

  void Attach(const std::string& name, int64_t cols, int64_t rows) {
    ASSERT_TRUE(
        conn_->Send(encode(protocol::TypeAttach, protocol::AttachPayload{"m1", name, cols, rows})));
  }
  // Attaches at the default size and waits until output flows and tmux lists the new client, so
  // that keys typed next reach a client that is ready for them.
  bool AttachReady(const std::string& name) {
    Attach(name, 0, 0);
    return NextOutput(name) && !AttachedClient(name, "#{client_pid}").empty();
  }
  void Input(const std::string& name, const std::string& data) {
    ASSERT_TRUE(conn_->Send(encode(protocol::TypeInput, protocol::InputPayload{name, data})));
  }
  void Resize(const std::string& name, int64_t cols, int64_t rows) {
    ASSERT_TRUE(
        conn_->Send(encode(protocol::TypeResize, protocol::ResizePayload{name, cols, rows})));
  }
  void CloseSession(const std::string& name) {
    ASSERT_TRUE(
        conn_->Send(encode(protocol::TypeSessionClose, protocol::SessionClosePayload{name})));
  }
  void CreateSession(const std::string& name) {
    ASSERT_TRUE(
        conn_->Send(encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{name, ""})));
  }

  // The data of the next "output" message for the session; other messages are skipped.
  std::optional<std::string> NextOutput(const std::string& name,
                                        std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto msg = NextMessage(*conn_, left);
      if (!msg) return std::nullopt;
      protocol::OutputPayload p;
      if (msg->Type == protocol::TypeOutput && !msg->ParsePayload(p) && p.Session == name) {
        return p.Data;
      }
    }
  }

  // Reads output of the session until it contains text; false after the time-out.
  bool OutputShows(const std::string& name, const std::string& text,
                   std::chrono::milliseconds timeout = 5s) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto data = NextOutput(name, std::max(left, 1ms));
      if (!data) return false;
      seen += *data;
    }
    return true;
  }

  // The output messages of the session until none came for a while (10 seconds at most).
  std::vector<std::string> OutputsUntilQuiet(const std::string& name) {
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto data = NextOutput(name, 700ms);
      if (!data) break;
      all.push_back(*data);
    }
    return all;
  }

  // A one-line format of the session's tmux clients, one line per client.
  std::string Clients(const std::string& name, const std::string& format) {
    auto out = tmux_.TmuxOutput({"list-clients", "-t", "=tmb-" + name, "-F", format});
    return out ? *out : "";
  }
  // The same, once the session has a client (empty after 5 seconds without one).
  std::string AttachedClient(const std::string& name, const std::string& format) {
    std::string out;
    WaitUntil([&] { return !(out = Clients(name, format)).empty(); });
    return out;
  }
  std::string ClientSize(const std::string& name) {
    return Clients(name, "#{client_width}x#{client_height}");
  }

  // Runs seq 1 300 in the session and waits until most of it has scrolled into the history.
  bool FillHistory(const std::string& name) {
    const std::string pane = "=tmb-" + name + ":";
    if (tmux_.Tmux({"send-keys", "-t", pane, "seq 1 300", "Enter"})) return false;
    return WaitUntil([&] {
      auto n = tmux_.TmuxOutput({"display-message", "-p", "-t", pane, "#{history_size}"});
      return n && std::atoi(n->c_str()) >= 250;
    });
  }

  std::string Capture(const std::string& name, bool history) {
    std::vector<std::string> args{"capture-pane", "-t", "=tmb-" + name + ":", "-p", "-e", "-J"};
    if (history) args.insert(args.end(), {"-S", "-50000", "-E", "-1"});
    auto out = tmux_.TmuxOutput(args);
    return out ? *out : "";
  }

  std::shared_ptr<standin::Conn> conn_;
};

TEST_F(AttachTest, AttachSizesTheTerminalAndStartsWithTheHistoryWhenThereIsOne) {
  struct Case {
    std::string name;
    int64_t cols, rows;
    bool history;
    std::string size;
  };
  const std::vector<Case> cases = {
      {"plain", 0, 0, false, "120x30\n"},
      {"hist", 100, 40, true, "100x40\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(NewSession(c.name));
    ASSERT_TRUE(!c.history || FillHistory(c.name));
  }
  ASSERT_TRUE(Connect());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.name, c.cols, c.rows);
    auto first = NextOutput(c.name);
    ASSERT_TRUE(first);
    if (c.history) {
      // Lines end with CR LF, so that each starts at the left margin of the page's terminal.
      EXPECT_NE(first->find("\r\n2\r\n3\r\n4\r\n"), std::string::npos) << *first;
      EXPECT_NE(first->find("\r\n250\r\n"), std::string::npos) << *first;
    } else {
      // No history message: the client's own drawing comes first, and it starts with escapes.
      EXPECT_EQ(first->substr(0, 1), "\x1b")
          << "a session without history got a scrollback message: " << *first;
    }
    EXPECT_TRUE(WaitUntil([&] { return ClientSize(c.name) == c.size; })) << ClientSize(c.name);
  }
}

TEST_F(AttachTest, TypedInputComesBackAndTheClientFollowsAResize) {
  ASSERT_TRUE(NewSession("w"));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(AttachReady("w"));

  // The shell works the marker out, so it shows only if the keys reached it and its output came
  // back; the echo of the typed line alone does not hold it.
  Input("w", "echo $((6*7))MARK\r");
  EXPECT_TRUE(OutputShows("w", "42MARK"));

  Resize("w", 90, 25);
  EXPECT_TRUE(WaitUntil([&] { return ClientSize("w") == "90x25\n"; })) << ClientSize("w");
}

TEST_F(AttachTest, AttachingAgainReplaysHistoryThenScreenAndResizesOnlyForAFullSize) {
  ASSERT_TRUE(NewSession("r"));
  ASSERT_TRUE(FillHistory("r"));
  ASSERT_TRUE(Connect());
  Attach("r", 0, 0);
  OutputsUntilQuiet("r");
  ASSERT_EQ(ClientSize("r"), "120x30\n");

  struct Case {
    int64_t cols, rows;
    std::string size;
    int64_t shownRows;  // the rows the history is scrolled up by
  };
  // With one size 0 the terminal keeps its size; the replay happens all the same, scrolled up by
  // the pane's rows (here 29, under tmux's status line) since no size says the terminal's.
  for (const Case& c : {Case{200, 0, "120x30\n", 29}, Case{100, 40, "100x40\n", 40}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    Attach("r", c.cols, c.rows);
    auto outputs = OutputsUntilQuiet("r");
    EXPECT_EQ(ClientSize("r"), c.size);

    // The session is quiet now: what tmux shows is what the replay captured.
    const std::string history = Capture("r", true);
    const std::string screen = Capture("r", false);
    ASSERT_NE(history.find("\n2\n3\n4\n"), std::string::npos) << history;
    ASSERT_NE(screen.find("\n300\n"), std::string::npos) << screen;
    auto at = [&](const std::string& text) {
      return static_cast<size_t>(std::find(outputs.begin(), outputs.end(), text) - outputs.begin());
    };
    // Sent as a reset terminal takes them (relay/replay_text.hpp): the history scrolled up out
    // of a screen of that many rows, then the screen from the top.
    const auto h = at(relay::ReplayHistory(history, c.shownRows));
    const auto s = at(relay::ReplayScreen(screen));
    ASSERT_LT(h, outputs.size()) << "no scrollback replayed";
    ASSERT_LT(s, outputs.size()) << "no screen replayed";
    // Live output may come between them; the order is what counts.
    EXPECT_LT(h, s);
    // Then the client redraws its whole screen, so that a screen rebuilt from the replay is
    // tmux's own, cursor and all.
    bool redrawn = false;
    for (auto i = s + 1; i < outputs.size(); ++i) {
      redrawn = redrawn || outputs[i].find("300") != std::string::npos;
    }
    EXPECT_TRUE(redrawn) << "no redraw after the replay";
  }
}

TEST_F(AttachTest, ClosingAnAttachedSessionEndsItsReaderAndForgetsItsTerminal) {
  ASSERT_TRUE(NewSession("c"));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(AttachReady("c"));

  CloseSession("c");
  EXPECT_TRUE(WaitUntil([&] { return Clients("c", "x").empty(); }));
  // Input for the closed session reaches no terminal: a stored, closed one would log a failed
  // write. The session list after the create shows that the input was handled before it.
  Input("c", "x");
  CreateSession("other");
  EXPECT_TRUE(WaitUntil([&] {
    auto msg = NextMessage(*conn_, 100ms);
    return msg && msg->Type == protocol::TypeSessionList &&
           msg->Payload.find("\"other\"") != std::string::npos;
  }));
  // The bridge closed the terminal itself: nothing failed, so no read error is logged.
  EXPECT_EQ(logs_.Count("PTY read error"), 0);
  EXPECT_EQ(logs_.Count("Failed to write to PTY c"), 0);
  EXPECT_FALSE(tmux_.HasSession("tmb-c"));
}

// The old terminal's reading ends on the connection's thread, before or after the new terminal
// is stored under the same name; either way the new one stays. A few rounds meet both orders.
TEST_F(AttachTest, ASessionClosedAndAttachedAgainKeepsItsNewTerminal) {
  ASSERT_TRUE(NewSession("n"));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(AttachReady("n"));
  for (int round = 1; round <= 3; ++round) {
    const std::string oldClient = Clients("n", "#{client_pid}");
    CloseSession("n");
    CreateSession("n");
    Attach("n", 0, 0);
    // Handled after the attach: the resize reaching the new client shows the new terminal stored.
    Resize("n", 90 + round, 25);
    const std::string size = std::to_string(90 + round) + "x25\n";
    EXPECT_TRUE(WaitUntil([&] { return ClientSize("n") == size; })) << ClientSize("n");
    EXPECT_TRUE(WaitUntil([&] {
      const std::string now = Clients("n", "#{client_pid}");
      return !now.empty() && now.find(oldClient) == std::string::npos;
    })) << Clients("n", "#{client_pid}");
    std::this_thread::sleep_for(200ms);
    const std::string mark = std::to_string(round) + "NEW";
    Input("n", "echo $((6*7))" + mark + "\r");
    EXPECT_TRUE(OutputShows("n", "42" + mark)) << "round " << round;
    EXPECT_EQ(logs_.Count("PTY read error"), 0);
  }
}

TEST_F(AttachTest, ADroppedConnectionClosesEveryTerminalButNoSession) {
  ASSERT_TRUE(NewSession("a"));
  ASSERT_TRUE(NewSession("b"));
  ASSERT_TRUE(Connect());
  for (const std::string name : {"a", "b"}) {
    ASSERT_TRUE(AttachReady(name)) << name;
  }
  ASSERT_TRUE(conn_->Drop());

  // One line per client of either session.
  EXPECT_TRUE(WaitUntil([&] { return Clients("a", "x") + Clients("b", "x") == ""; }));
  // The bridge closed the terminals itself: no read error for either.
  EXPECT_TRUE(logs_.WaitLog("Disconnected, reconnecting in 5s...", 5s));
  EXPECT_EQ(logs_.Count("PTY read error"), 0);
  EXPECT_TRUE(tmux_.HasSession("tmb-a"));
  EXPECT_TRUE(tmux_.HasSession("tmb-b"));

  ASSERT_TRUE(NextConnection());
  ASSERT_TRUE(AttachReady("a"));
  Input("a", "echo $((6*7))BACK\r");
  EXPECT_TRUE(OutputShows("a", "42BACK"));
}

TEST_F(AttachTest, AClientThatEndsByItselfLeavesNoZombieAndNoDescriptor) {
  ASSERT_TRUE(NewSession("k"));
  ASSERT_TRUE(Connect());
  const int before = openPtmx();
  ASSERT_TRUE(AttachReady("k"));
  const pid_t pid = std::atoi(Clients("k", "#{client_pid}").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(openPtmx(), before + 1);

  ASSERT_FALSE(tmux_.Tmux({"kill-session", "-t", "=tmb-k"}));
  EXPECT_TRUE(logs_.WaitLog("PTY read error for k: ", 5s));
  EXPECT_TRUE(WaitUntil([&] { return reaped(pid); })) << "client " << pid << " not reaped";
  EXPECT_TRUE(WaitUntil([&] { return openPtmx() == before; })) << openPtmx() << " masters open";
  EXPECT_EQ(logs_.Count("PTY read error for k: "), 1);
}

// 1 MiB holding every byte value: each once first, then a pattern that runs through them all.
std::string everyByte() {
  std::string data;
  data.reserve(1 << 20);
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  for (size_t i = data.size(); i < (1u << 20); ++i) data.push_back(static_cast<char>(i * 7 + 13));
  return data;
}

TEST_F(AttachTest, OutputArrivesByteForByteInOrder) {
  // A tmux of the test's own comes first on PATH: as a client it writes the file in a raw
  // terminal, so every byte the relay gets was read, encoded, queued and sent by the bridge.
  support::TempDir bin;
  const std::string fake = bin.Path() + "/tmux";
  std::filesystem::copy_file(ATTACH_FIXTURES_DIR "/fake_tmux.sh", fake);
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  const std::string blob = everyByte();
  const std::string blobPath = bin.Path() + "/blob";
  std::ofstream(blobPath, std::ios::binary) << blob;
  support::ScopedEnv output("VELLICOR_FAKE_TMUX_OUTPUT", blobPath);
  const char* systemPath = std::getenv("PATH");
  support::ScopedEnv path("PATH", bin.Path() + ":" + (systemPath ? systemPath : "/usr/bin:/bin"));

  ASSERT_TRUE(Connect());
  Attach("blob", 80, 24);
  std::string got;
  size_t messages = 0;
  while (got.size() < blob.size()) {
    auto data = NextOutput("blob");
    if (!data) break;
    got += *data;
    ++messages;
  }
  StopClient();

  EXPECT_EQ(got.size(), blob.size()) << "in " << messages << " output messages";
  auto diff = std::mismatch(got.begin(), got.end(), blob.begin(), blob.end());
  EXPECT_TRUE(diff.first == got.end() && diff.second == blob.end())
      << "first difference at byte " << diff.first - got.begin();
}

}  // namespace
