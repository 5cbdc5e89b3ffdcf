// The attached terminal: Close on its own, and a real tmux client on a private server.
#include "tmux/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Reads a terminal on a thread of its own until a read fails, with blocking reads, and keeps
// everything read. The state is shared with the thread, so a reader that never
// ends (a failed test) can be left behind without touching freed memory.
class Drain {
 public:
  explicit Drain(std::shared_ptr<PTY> pty) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, pty = std::move(pty)] {
      char buf[4096];
      for (;;) {
        auto n = pty->Read(buf);
        std::lock_guard lock(state->mu);
        if (!n) {
          state->error = n.error().Text();
          break;
        }
        state->output.append(buf, *n);
      }
      state->changed.notify_all();
    });
  }
  ~Drain() {
    if (Ended()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Whether the output contains s within the time limit.
  bool Saw(const std::string& s, std::chrono::milliseconds limit = 5s) {
    return support::WaitUntil([&] { return Output().find(s) != std::string::npos; }, limit);
  }
  // Whether the reader has ended within the time limit.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->error.has_value(); });
  }
  std::string Output() {
    std::lock_guard lock(state_->mu);
    return state_->output;
  }
  std::string Error() {
    std::lock_guard lock(state_->mu);
    return state_->error.value_or("<still reading>");
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::string output;
    std::optional<std::string> error;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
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
  EXPECT_TRUE(reaped(pid)) << "client " << pid << " left behind";

  // Closed for good: nothing more is written, and every operation says so or does nothing.
  EXPECT_EQ(text(pty.Close()), "<no error>");
  auto written = pty.Write("x");
  EXPECT_EQ(written ? "<written>" : written.error().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(text(pty.Resize(80, 24)), "<no error>");
  auto read = pty.Read(buf);
  EXPECT_EQ(read ? "<read>" : read.error().Text(), "read /dev/ptmx: file already closed");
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
    pty = std::make_shared<PTY>(sys::UniqueFd(m), std::move(client).value());
  }
  sys::UniqueFd slave;
  std::shared_ptr<PTY> pty;
};

// An event-loop reader takes a lease and makes the terminal non-blocking; keystrokes still
// arrive whole when the client reads them more slowly than they come.
TEST(PTY, WriteWaitsForRoomOnANonBlockingMaster) {
  RawPair pair;
  auto lease = pair.pty->LeaseMaster();
  ASSERT_TRUE(lease) << lease.error().Text();
  const int flags = ::fcntl(lease->Fd(), F_GETFL);
  ASSERT_EQ(::fcntl(lease->Fd(), F_SETFL, flags | O_NONBLOCK), 0);

  std::string sent(256 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread client([&] {
    char buf[1024];
    while (got.size() < sent.size()) {
      std::this_thread::sleep_for(1ms);
      ssize_t n = ::read(pair.slave.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  });
  auto written = pair.pty->Write(sent);
  client.join();
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(*written, sent.size());
  EXPECT_TRUE(got == sent) << got.size() << " bytes arrived";
}

TEST(PTY, LeaseOutlivesCloseAndNoneAfterIt) {
  RawPair pair;
  auto lease = pair.pty->LeaseMaster();
  ASSERT_TRUE(lease) << lease.error().Text();
  const int fd = lease->Fd();
  pair.pty->Close();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "master closed under the lease";
  auto late = pair.pty->LeaseMaster();
  EXPECT_EQ(late ? "<lease>" : late.error().Text(), "read /dev/ptmx: file already closed");
  lease->End();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "master left open";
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
  Drain drain(*pty);

  EXPECT_TRUE(clientsAre("120x30 xterm\n")) << clients();
  // Typed text reaches the shell in the session, whose output comes back through the client.
  auto typed = (*pty)->Write("echo MA''RK\r");
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(*typed, 12u);
  EXPECT_TRUE(drain.Saw("MARK")) << drain.Output();

  EXPECT_EQ(text((*pty)->Resize(100, 40)), "<no error>");
  EXPECT_TRUE(clientsAre("100x40 xterm\n")) << clients();
  // Only the low 16 bits count: 65,616 columns are 80.
  EXPECT_EQ(text((*pty)->Resize(65616, 24)), "<no error>");
  EXPECT_TRUE(clientsAre("80x24 xterm\n")) << clients();
  // Beyond tmux's largest window the count stops there.
  EXPECT_EQ(text((*pty)->Resize(65535, 24)), "<no error>");
  EXPECT_TRUE(clientsAre("10000x24 xterm\n")) << clients();

  // Close while the reader is blocked in Read: the read ends with an error, the master is
  // released once it has, the client is detached and reaped, and the session stays.
  EXPECT_EQ(text((*pty)->Close()), "<no error>");
  EXPECT_TRUE(drain.Ended()) << drain.Output();
  EXPECT_TRUE(clientsAre("")) << clients();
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

// Close at different moments of a reader's life, over and over; for the sanitizers.
TEST_F(Attached, CloseRacingTheReader) {
  support::ScopedEnv term("TERM", "xterm");
  const int mastersBefore = openMasters();
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) {
    auto pty = AttachPTY("tmb-w", 80, 24);
    ASSERT_TRUE(pty) << pty.error().Text();
    pids.push_back((*pty)->ClientPid());
    Drain drain(*pty);
    if (i % 3 == 1) drain.Saw("\x1b", 2s);  // after the first drawing
    if (i % 3 == 2) std::this_thread::sleep_for(20ms);
    std::thread closer([pty = *pty] { pty->Close(); });
    closer.join();
    EXPECT_TRUE(drain.Ended()) << "round " << i;
  }
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << "client " << pid;
  EXPECT_TRUE(support::WaitUntil([&] { return openMasters() == mastersBefore; }));
  EXPECT_TRUE(clientsAre(""));
}

// The bridge started inside a tmux session (TMUX set) or without a usable terminal type (as
// under a service manager): the client still attaches, to the same server as every other tmux
// command, and gets a terminal type it can draw on only when it had none.
TEST_F(Attached, InsideTmuxAndWithoutUsableTerm) {
  struct Case {
    const char* what;
    std::optional<std::string> tmux;
    std::optional<std::string> term;
    const char* wantTerm;
  };
  const std::string inside = server.SocketPath() + ",99999,0";
  const Case cases[] = {
      {"inside a session of the server", inside, "screen", "screen"},
      {"TMUX without a socket", ",bogus", "xterm", "xterm"},
      {"TERM unset", std::nullopt, std::nullopt, "xterm-256color"},
      {"TERM empty", inside, "", "xterm-256color"},
      {"TERM dumb", std::nullopt, "dumb", "xterm-256color"},
  };
  for (const auto& c : cases) {
    support::ScopedEnv tmux("TMUX", c.tmux);
    support::ScopedEnv term("TERM", c.term);
    auto pty = AttachPTY("tmb-w", 100, 20);
    ASSERT_TRUE(pty) << c.what << ": " << pty.error().Text();
    Drain drain(*pty);
    EXPECT_TRUE(clientsAre(std::string("100x20 ") + c.wantTerm + "\n"))
        << c.what << ": " << clients() << drain.Output();
    (*pty)->Close();
    EXPECT_TRUE(drain.Ended()) << c.what;
    EXPECT_TRUE(clientsAre("")) << c.what;
  }
}

TEST_F(Attached, MissingSessionEndsTheReads) {
  support::ScopedEnv term("TERM", "xterm");
  // "tmb-" is a prefix of tmb-w: the client must not take it for that session.
  for (const char* target : {"tmb-missing", "tmb-"}) {
    auto pty = AttachPTY(target, 80, 24);
    ASSERT_TRUE(pty) << pty.error().Text();
    const pid_t pid = (*pty)->ClientPid();
    Drain drain(*pty);
    EXPECT_TRUE(drain.Ended()) << target;
    // What the client wrote before it ended still arrives, then the reads fail.
    EXPECT_NE(drain.Output().find(std::string("can't find session: ") + target), std::string::npos)
        << drain.Output();
    EXPECT_EQ(drain.Error(), "read /dev/ptmx: Input/output error") << target;
    EXPECT_EQ(clients(), "") << target;
    (*pty)->Close();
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
