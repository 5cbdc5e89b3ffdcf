// The attached terminal: Close on its own, and a real tmux client on a private server.
#include "tmux/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux/private_tmux.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/wait.hpp"
#include "tmux/manager.hpp"
#include "tmux/process.hpp"

namespace tmux {
namespace {

using namespace std::chrono_literals;

std::string text(const errs::Error& err) {
  return err ? err.Text() : "<no error>";
}

// Whether the process is gone, reaped by its parent (a zombie still has its /proc entry).
bool reaped(pid_t pid) {
  return support::WaitUntil(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

// How many pseudo-terminal masters this process holds open.
int openMasters() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == "ptmx") ++n;
  }
  return n;
}

// Reads a terminal on the test's own thread, waiting for it with poll, and keeps everything
// read and the error that ended the reading.
class Drain {
 public:
  explicit Drain(PTY& pty) : pty_(pty) {}

  // Whether the output contains s within the time limit.
  bool Saw(const std::string& s, std::chrono::milliseconds limit = 5s) {
    return pumpUntil([&] { return output_.find(s) != std::string::npos; }, limit);
  }
  // Whether the reading has ended within the time limit.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    return pumpUntil([&] { return error_.has_value(); }, limit);
  }
  const std::string& Output() const { return output_; }
  std::string Error() const { return error_.value_or("<still reading>"); }

 private:
  template <class Done>
  bool pumpUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && !error_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pty_.MasterFd(), POLLIN, 0};
      if (p.fd < 0) {
        error_ = "read /dev/ptmx: file already closed";
        break;
      }
      ::poll(&p, 1, 20);
      char buf[4096];
      auto n = pty_.Read(buf);
      if (n) {
        output_.append(buf, *n);
      } else if (n.error().Code() != std::errc::resource_unavailable_try_again) {
        error_ = n.error().Text();
      }
    }
    return done();
  }

  PTY& pty_;
  std::string output_;
  std::optional<std::string> error_;
};

// Close on its own: a socket pair stands in for the master side, "sleep" for the client.
TEST(PTY, CloseDetachesClosesAndKills) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  sys::UniqueFd peer(sv[1]);
  auto client = Spawn(std::vector<std::string>{"sleep", "60"});
  ASSERT_TRUE(client) << client.error().Text();
  PTY pty{sys::UniqueFd(sv[0]), std::move(client).value()};
  const pid_t pid = pty.ClientPid();

  EXPECT_EQ(text(pty.Close()), "<no error>");
  // Exactly Ctrl-B d, then end of file: the master side is closed.
  char buf[16];
  std::string got;
  for (ssize_t n; (n = ::read(peer.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  EXPECT_EQ(got, "\x02\x64");
  EXPECT_TRUE(support::WaitUntil([&] { return pty.Reap(); })) << "client " << pid << " left behind";
  EXPECT_TRUE(reaped(pid));

  // Closed for good: nothing more is written, and every operation says so or does nothing.
  EXPECT_EQ(text(pty.Close()), "<no error>");
  auto written = pty.Write("x");
  EXPECT_EQ(written ? "<written>" : written.error().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(text(pty.Resize(80, 24)), "<no error>");
  auto read = pty.Read(buf);
  EXPECT_EQ(read ? "<read>" : read.error().Text(), "read /dev/ptmx: file already closed");
  EXPECT_EQ(pty.MasterFd(), -1);
}

// A pseudo-terminal pair whose slave side the test reads raw, with "sleep" as the client.
struct RawPair {
  RawPair() {
    int m = -1;
    int s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    slave = sys::UniqueFd(s);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    auto client = Spawn(std::vector<std::string>{"sleep", "60"});
    EXPECT_TRUE(client) << client.error().Text();
    pty = std::make_unique<PTY>(sys::UniqueFd(m), std::move(client).value());
  }
  sys::UniqueFd slave;
  std::unique_ptr<PTY> pty;
};

// A client that does not read its terminal: a write takes what fits and returns at once, never
// waiting for room.
TEST(PTY, WriteTakesWhatFitsWithoutWaiting) {
  RawPair pair;
  const std::string sent(1024 * 1024, 'k');
  const auto before = std::chrono::steady_clock::now();
  auto written = pair.pty->Write(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_GT(*written, 0u);
  EXPECT_LT(*written, sent.size());
}

class Attached : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.StartServer());
    ASSERT_FALSE(Manager{}.CreateWindow("w", ""));
  }

  // The clients attached to tmb-w, as "WIDTHxHEIGHT TERM" lines.
  std::string clients() {
    auto out = server.TmuxOutput({"list-clients", "-t", "=tmb-w", "-F",
                                  "#{client_width}x#{client_height} #{client_termname}"});
    return out ? *out : "<" + out.error().Text() + ">";
  }
  bool clientsAre(const std::string& want) {
    return support::WaitUntil([&] { return clients() == want; });
  }

  support::PrivateTmux server;
};

TEST_F(Attached, SizeKeystrokesResizeAndClose) {
  support::ScopedEnv term("TERM", "xterm");
  const int mastersBefore = openMasters();
  auto pty = AttachPTY("tmb-w", 120, 30);
  ASSERT_TRUE(pty) << pty.error().Text();
  const pid_t pid = (*pty)->ClientPid();
  Drain drain(**pty);

  EXPECT_TRUE(clientsAre("120x30 xterm-256color\n")) << clients();
  // Typed text reaches the shell in the session, whose output comes back through the client.
  auto typed = (*pty)->Write("echo MA''RK\r");
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(*typed, 12u);
  EXPECT_TRUE(drain.Saw("MARK")) << drain.Output();

  EXPECT_EQ(text((*pty)->Resize(100, 40)), "<no error>");
  EXPECT_TRUE(clientsAre("100x40 xterm-256color\n")) << clients();
  // Only the low 16 bits count: 65,616 columns are 80.
  EXPECT_EQ(text((*pty)->Resize(65616, 24)), "<no error>");
  EXPECT_TRUE(clientsAre("80x24 xterm-256color\n")) << clients();
  // Beyond tmux's largest window the count stops there.
  EXPECT_EQ(text((*pty)->Resize(65535, 24)), "<no error>");
  EXPECT_TRUE(clientsAre("10000x24 xterm-256color\n")) << clients();

  // Close: the master is released at once, the client detached and killed, the session stays.
  EXPECT_EQ(text((*pty)->Close()), "<no error>");
  EXPECT_TRUE(drain.Ended()) << drain.Output();
  EXPECT_TRUE(clientsAre("")) << clients();
  EXPECT_TRUE(support::WaitUntil([&] { return (*pty)->Reap(); }));
  EXPECT_TRUE(reaped(pid)) << "client " << pid << " left behind";
  EXPECT_TRUE(support::WaitUntil([&] { return openMasters() == mastersBefore; }));
  EXPECT_TRUE(server.HasSession("tmb-w"));

  EXPECT_EQ(text((*pty)->Close()), "<no error>");
  EXPECT_EQ(text((*pty)->Resize(90, 20)), "<no error>");
  auto written = (*pty)->Write("x");
  EXPECT_EQ(written ? "<written>" : written.error().Text(), "io: read/write on closed pipe");
  char buf[64];
  auto read = (*pty)->Read(buf);
  EXPECT_EQ(read ? "<read>" : read.error().Text(), "read /dev/ptmx: file already closed");
}

// The bridge started inside a tmux session (TMUX set), with any terminal type or none (as under a
// service manager): the client still attaches, to the same server as every other tmux command,
// always as xterm-256color.
TEST_F(Attached, InsideTmuxAndWithoutUsableTerm) {
  struct Case {
    const char* what;
    std::optional<std::string> tmux;
    std::optional<std::string> term;
    const char* wantTerm;
  };
  const std::string inside = server.SocketPath() + ",99999,0";
  const Case cases[] = {
      {"inside a session of the server", inside, "screen", "xterm-256color"},
      {"TMUX without a socket", ",bogus", "xterm", "xterm-256color"},
      {"TERM unset", std::nullopt, std::nullopt, "xterm-256color"},
      {"TERM empty", inside, "", "xterm-256color"},
      {"TERM dumb", std::nullopt, "dumb", "xterm-256color"},
  };
  for (const auto& c : cases) {
    support::ScopedEnv tmux("TMUX", c.tmux);
    support::ScopedEnv term("TERM", c.term);
    auto pty = AttachPTY("tmb-w", 100, 20);
    ASSERT_TRUE(pty) << c.what << ": " << pty.error().Text();
    Drain drain(**pty);
    EXPECT_TRUE(clientsAre(std::string("100x20 ") + c.wantTerm + "\n"))
        << c.what << ": " << clients() << drain.Output();
    (*pty)->Close();
    EXPECT_TRUE(drain.Ended()) << c.what;
    EXPECT_TRUE(clientsAre("")) << c.what;
  }
}

// Started on TERM=xterm (usual over ssh), the client still draws 24-bit colour unchanged, and
// programs in a session the bridge created see COLORTERM=truecolor.
TEST_F(Attached, TrueColourOnAnyTerm) {
  support::ScopedEnv term("TERM", "xterm");
  auto pty = AttachPTY("tmb-w", 100, 20);
  ASSERT_TRUE(pty) << pty.error().Text();
  Drain drain(**pty);
  // Typed once the client is attached: what comes before it has set up its terminal may be lost.
  EXPECT_TRUE(clientsAre("100x20 xterm-256color\n")) << clients();
  // Typed as text, echoed as text: only the printf's output holds the escape byte, and only the
  // shell's expansion holds "truecolor".
  auto typed = (*pty)->Write("printf '\\033[38;2;255;128;0mX\\033[0m\\n'; echo CT=$COLORTERM.\r");
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_TRUE(drain.Saw("CT=truecolor.")) << drain.Output();
  EXPECT_TRUE(drain.Saw("\x1b[38;2;255;128;0mX")) << drain.Output();
  (*pty)->Close();
  EXPECT_TRUE(drain.Ended());
}

TEST_F(Attached, MissingSessionEndsTheReads) {
  support::ScopedEnv term("TERM", "xterm");
  // "tmb-" is a prefix of tmb-w: the client must not take it for that session.
  for (const char* target : {"tmb-missing", "tmb-"}) {
    auto pty = AttachPTY(target, 80, 24);
    ASSERT_TRUE(pty) << pty.error().Text();
    const pid_t pid = (*pty)->ClientPid();
    Drain drain(**pty);
    EXPECT_TRUE(drain.Ended()) << target;
    // What the client wrote before it ended still arrives, then the reads fail.
    EXPECT_NE(drain.Output().find(std::string("can't find session: ") + target), std::string::npos)
        << drain.Output();
    EXPECT_EQ(drain.Error(), "read /dev/ptmx: Input/output error") << target;
    EXPECT_EQ(clients(), "") << target;
    pty->reset();
    EXPECT_TRUE(reaped(pid)) << target;
  }
}

TEST(AttachPTY, StartFailures) {
  const int mastersBefore = openMasters();
  auto bad = AttachPTY("tmb-a:b", 80, 24);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text(),
      "failed to start PTY: invalid session name \"tmb-a:b\": tmux does not allow ':' or '.'");

  support::TempDir empty;
  support::ScopedEnv path("PATH", empty.Path());
  auto missing = AttachPTY("tmb-a", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to start PTY: exec: \"tmux\": executable file not found in $PATH");
  EXPECT_EQ(openMasters(), mastersBefore);
}

}  // namespace
}  // namespace tmux
