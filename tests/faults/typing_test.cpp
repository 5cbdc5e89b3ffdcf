// Typing never waits for another session's tmux work, nor for a replay, nor for keys piling up
// behind a hung session: the real bridge, with a stand-in tmux on PATH that hangs or slows down
// one session's commands, echoes every key typed into an attached session within 100 ms. That
// deadline is what the user feels as typing, so it is the behaviour under test; each key is timed
// from being written on the relay's side until its echo arrives there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/tmux_stand_in.hpp"
#include "support/tmux/wait.hpp"
#include "wire.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr Millis echoDeadline = 100ms;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a terminal shows of text, roughly: the text without escape sequences and carriage
// returns, so that the echo of keys typed in a row reads as they were typed.
std::string visible(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (++i >= text.size()) break;
    if (text[i] == '[') {
      // CSI: parameters, then one final byte from @ to ~.
      while (++i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) {
      }
    } else if (text[i] == ']' || text[i] == 'P') {
      // OSC or DCS: up to BEL or ST.
      while (++i < text.size() && text[i] != '\a' && !(text[i] == '\\' && text[i - 1] == '\x1b')) {
      }
    } else if (text[i] == '(' || text[i] == ')') {
      ++i;  // a character set: one more byte
    }
  }
  return out;
}

// Types keys into the session one at a time, each once the echo of the one before has come, and
// returns how long each echo took. Stops at the first key whose echo does not come within 15 s.
std::vector<Millis> typeAndTime(standin::Conn& conn, const std::string& session,
                                std::string_view keys) {
  std::vector<Millis> took;
  std::string seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string want(keys.substr(0, i + 1));
    const auto start = Clock::now();
    if (!conn.Send(InputMessage(session, std::string(1, keys[i])))) break;
    const auto deadline = start + 15s;
    bool echoed = false;
    while (!echoed) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left <= 0ms) break;
      auto msg = conn.Receive(left);
      if (!msg) break;
      if (auto data = OutputData(*msg, session)) {
        seen += *data;
        echoed = visible(seen).find(want) != std::string::npos;
      }
    }
    if (!echoed) break;
    took.push_back(std::chrono::duration_cast<Millis>(Clock::now() - start));
  }
  return took;
}

void expectEveryEchoInTime(const std::vector<Millis>& took, std::string_view keys) {
  ASSERT_EQ(took.size(), keys.size()) << "key " << took.size() << " was never echoed";
  for (size_t i = 0; i < took.size(); ++i) {
    EXPECT_LE(took[i], echoDeadline) << "key " << i << " ('" << keys[i] << "')";
  }
}

class Typing : public ::testing::Test {
 protected:
  // Starts the bridge with `stub` first on PATH and takes its connection.
  void StartWith(const support::TempDir& stub) {
    const char* path = std::getenv("PATH");
    auto env = WithEnv(BridgeEnv(), "PATH", stub.Path() + ":" + (path ? path : ""));
    bridge_ = StartBridge(relay_.Url(), "tok", env);
    ASSERT_GT(bridge_->Pid(), 0) << bridge_->StartError();
    conn_ = relay_.Accept(15s);
    ASSERT_TRUE(conn_) << Log();
    ASSERT_TRUE(ReadHello(*conn_, 10s));
  }

  // Attaches the session and waits until a command typed into it has run.
  void AttachReady(const std::string& session) {
    ASSERT_TRUE(conn_->Send(AttachMessage(session, 80, 24)));
    ASSERT_TRUE(conn_->Send(InputMessage(session, "echo READY-$((6*7))\r")));
    ASSERT_TRUE(OutputShows(*conn_, session, "READY-42", 15s)) << Log();
  }

  // Starts the bridge with "tmb-typed" attached and "tmb-hung" being attached, the first command
  // of which (it sizes the pane) has said that it started and never answers until it is killed.
  // The pane of "tmb-hung" writes every byte it takes to typedFile_, as it comes.
  void StartWithHungAttach() {
    ASSERT_FALSE(relay_.Start());
    ASSERT_FALSE(tmux_.StartServer());
    ASSERT_FALSE(tmux_.NewSession("tmb-typed"));
    typedFile_ = work_.Path() + "/typed";
    ASSERT_FALSE(tmux_.Tmux(
        {"new-session", "-d", "-s", "tmb-hung",
         "stty raw -echo && touch '" + typedFile_ + "' && exec cat > '" + typedFile_ + "'"}));
    ASSERT_TRUE(support::WaitUntil([&] { return exists(typedFile_); }, 10s));
    const std::string hanging = stub_.Path() + "/hanging";
    ASSERT_FALSE(support::WriteTmuxStandIn(stub_.Path(), "*resize-pane*tmb-hung*",
                                           "echo $$ > '" + hanging + ".new'; mv '" + hanging +
                                               ".new' '" + hanging + "'; exec sleep 60"));
    StartWith(stub_);
    AttachReady("typed");
    ASSERT_TRUE(conn_->Send(AttachMessage("hung", 80, 24)));
    ASSERT_TRUE(support::WaitUntil([&] { return exists(hanging); }, 10s)) << Log();
    hungPid_ = std::atoi(contents(hanging).c_str());
    ASSERT_GT(hungPid_, 0);
  }

  std::string Log() const { return "bridge stderr:\n" + bridge_->Text(Stream::Err); }

  void TearDown() override {
    if (!bridge_ || bridge_->Pid() <= 0) return;
    EXPECT_TRUE(bridge_->Signal(SIGTERM));
    EXPECT_TRUE(bridge_->Wait(15s)) << Log();
  }

  support::PrivateTmux tmux_;
  support::TempDir work_;
  support::TempDir stub_;
  std::string typedFile_;
  pid_t hungPid_ = -1;
  standin::Relay relay_;
  std::unique_ptr<Child> bridge_;
  std::shared_ptr<standin::Conn> conn_;
};

TEST_F(Typing, KeysEchoInTimeWhileAnotherSessionsCommandHangs) {
  ASSERT_FALSE(relay_.Start());
  ASSERT_FALSE(tmux_.StartServer());
  ASSERT_FALSE(tmux_.NewSession("tmb-typed"));
  ASSERT_FALSE(tmux_.NewSession("tmb-later"));
  // Every tmux command goes to the real tmux, except the creation of "tmb-hang", which says that
  // it has started and never answers.
  support::TempDir stub;
  const std::string hanging = stub.Path() + "/hanging";
  ASSERT_FALSE(support::WriteTmuxStandIn(stub.Path(), "*new-session*tmb-hang*",
                                         "touch '" + hanging + "'; exec sleep 60"));
  StartWith(stub);
  AttachReady("typed");

  ASSERT_TRUE(conn_->Send(SessionCreateMessage("hang")));
  ASSERT_TRUE(support::WaitUntil([&] { return exists(hanging); }, 10s)) << Log();

  const std::string keys = "qwertyuiopasdfghjklz";
  expectEveryEchoInTime(typeAndTime(*conn_, "typed", keys), keys);

  // Another session is attached and works meanwhile: its commands do not wait for the hung one.
  AttachReady("later");
  EXPECT_EQ(CountLog(*bridge_, "Killed tmux "), 0u) << "the hung command ended first";

  ASSERT_TRUE(bridge_->WaitLine(Stream::Err, "Killed tmux ", 0, 15s)) << Log();
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(Typing, KeysPilingUpBehindAHungAttachHoldUpNoOtherSession) {
  StartWithHungAttach();
  if (HasFatalFailure()) return;
  // Far more keystrokes, one message each, than messages of one session may wait, with new
  // window sizes among them.
  std::string held;
  for (int i = 0; i < 200; ++i) held += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(conn_->Send(InputMessage("hung", std::string(1, held[i]))));
    if (i % 50 == 49) {
      const int step = static_cast<int>(i / 50);
      ASSERT_TRUE(conn_->Send(ResizeMessage("hung", 100 + step, 30 + step)));
    }
  }

  const std::string keys = "qwertyuiopasdfghjklz";
  expectEveryEchoInTime(typeAndTime(*conn_, "typed", keys), keys);
  EXPECT_EQ(CountLog(*bridge_, "Killed tmux "), 0u) << "the hung command ended first";

  // Once the hung command is killed the attach goes on, and every keystroke reaches the pane, in
  // the order typed.
  ASSERT_TRUE(bridge_->WaitLine(Stream::Err, "Killed tmux ", 0, 15s)) << Log();
  EXPECT_TRUE(support::WaitUntil([&] { return contents(typedFile_).size() >= held.size(); }, 15s))
      << Log();
  EXPECT_EQ(contents(typedFile_), held);
  // The last size sent is the one the session's terminal has.
  auto size = [&] {
    auto out = tmux_.TmuxOutput(
        {"list-clients", "-t", "=tmb-hung", "-F", "#{client_width}x#{client_height}"});
    return out ? out.value() : std::string();
  };
  EXPECT_TRUE(support::WaitUntil([&] { return size() == "103x33\n"; }, 10s)) << size();
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(Typing, KeysPastTheBoundBehindAHungAttachWaitForItAndAllArrive) {
  StartWithHungAttach();
  if (HasFatalFailure()) return;
  // A paste of 150 KiB in pieces of 30 KiB, as the relay sends it: more than the bridge holds for
  // a session whose work hangs.
  std::string held;
  for (size_t i = 0; i < 150 * 1024; ++i) held += static_cast<char>('!' + i % 94);
  for (size_t at = 0; at < held.size(); at += 30 * 1024) {
    ASSERT_TRUE(conn_->Send(InputMessage("hung", held.substr(at, 30 * 1024))));
  }

  // The reader waits for room, and so a key for another session is taken only once the hung
  // command has ended.
  const std::string key = "q";
  auto took = typeAndTime(*conn_, "typed", key);
  ASSERT_EQ(took.size(), 1u) << Log();
  EXPECT_TRUE(processGone(hungPid_)) << "a key was read while the paste had no room";

  ASSERT_TRUE(support::WaitUntil([&] { return contents(typedFile_).size() >= held.size(); }, 15s))
      << contents(typedFile_).size() << " bytes\n"
      << Log();
  const std::string got = contents(typedFile_);
  EXPECT_EQ(got.size(), held.size());
  EXPECT_TRUE(got == held) << "the paste reached the pane changed";
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(Typing, KeysEchoInTimeWhileASessionReplaysItsScreen) {
  ASSERT_FALSE(relay_.Start());
  ASSERT_FALSE(tmux_.StartServer());
  ASSERT_FALSE(tmux_.NewSession("tmb-typed"));
  ASSERT_FALSE(tmux_.NewSession("tmb-replayed"));
  // Once `slow` exists, every capture of "tmb-replayed" takes three seconds: the replay of an
  // attach again.
  support::TempDir stub;
  const std::string slow = stub.Path() + "/slow";
  const std::string capturing = stub.Path() + "/capturing";
  const std::string captured = stub.Path() + "/captured";
  ASSERT_FALSE(support::WriteTmuxStandIn(stub.Path(), "*capture-pane*tmb-replayed*",
                                         "[ -e '" + slow + "' ] && { touch '" + capturing +
                                             "'; sleep 3; touch '" + captured + "'; }"));
  StartWith(stub);
  AttachReady("typed");
  AttachReady("replayed");

  // The relay attaches "replayed" again, with a new size: resize, pause, replay, redraw.
  { std::ofstream(slow).put('\n'); }
  ASSERT_TRUE(conn_->Send(AttachMessage("replayed", 100, 30)));
  ASSERT_TRUE(support::WaitUntil([&] { return exists(capturing); }, 10s)) << Log();

  // Keys for another session, and for the session being replayed itself.
  const std::string keys = "qwertyuiopasdfghjklz";
  expectEveryEchoInTime(typeAndTime(*conn_, "typed", keys), keys);
  expectEveryEchoInTime(typeAndTime(*conn_, "replayed", keys), keys);
  EXPECT_FALSE(exists(captured)) << "the replay's capture ended before the typing did";

  // The replay goes on to its end, and the session takes keys after it as before.
  ASSERT_TRUE(support::WaitUntil([&] { return exists(captured); }, 10s)) << Log();
  ASSERT_TRUE(conn_->Send(InputMessage("replayed", "\recho AFTER-$((6*7))\r")));
  EXPECT_TRUE(OutputShows(*conn_, "replayed", "AFTER-42", 20s)) << Log();
  EXPECT_EQ(relay_.Connections(), 1u);
}

}  // namespace
}  // namespace faults
