// An attached terminal on an event loop: output in order and under flow control, keystrokes that
// wait without blocking, a terminal that stops taking them closed, and its client always reaped.
#include "relay/terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "tmux/process.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Whether the process is gone, reaped (a zombie still has its /proc entry).
bool gone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A pseudo-terminal whose slave side the test reads and writes raw, standing in for the tmux
// client's terminal; the "client" process is a sleep (or what the test asks for).
class TerminalTest : public ::testing::Test {
 protected:
  // With onTerminal, the client runs on the slave side as a tmux client does, and the test lets
  // go of its own slave descriptor: the terminal hangs up when the client ends.
  std::shared_ptr<Terminal> open(Terminal::Limits limits = {},
                                 std::vector<std::string> client = {"sleep", "60"},
                                 bool onTerminal = false) {
    int m = -1;
    int s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    slave_ = sys::UniqueFd(s);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    tmux::SpawnOptions options;
    if (onTerminal) options.terminal = ::ptsname(m);
    auto child = tmux::Spawn(client, options);
    if (onTerminal) slave_.reset();
    EXPECT_TRUE(child) << child.error().Text();
    auto pty = std::make_unique<tmux::PTY>(sys::UniqueFd(m), std::move(child).value());
    auto terminal = Terminal::Open(
        ioc_.get_executor(), "t", std::move(pty), limits,
        [this](std::string_view data, bool prompt) {
          EXPECT_LE(data.size(), Terminal::readSize);
          got_.append(data);
          chunks_.emplace_back(data, prompt);
        },
        [this](const errs::Error& err) { ends_.push_back(err ? err.Text() : "<closed>"); });
    EXPECT_TRUE(terminal) << terminal.error().Text();
    return terminal ? *terminal : nullptr;
  }

  void writeSlave(const std::string& data) {
    ASSERT_EQ(::write(slave_.get(), data.data(), data.size()), ssize_t(data.size()));
  }

  // What the terminal wrote to it, read without blocking while the loop runs until there are at
  // least n bytes, for at most runUntil's limit.
  std::string readSlave(std::size_t n) {
    std::string arrived;
    ::fcntl(slave_.get(), F_SETFL, ::fcntl(slave_.get(), F_GETFL) | O_NONBLOCK);
    runUntil([&] {
      char buf[8192];
      for (ssize_t got; (got = ::read(slave_.get(), buf, sizeof buf)) > 0;)
        arrived.append(buf, got);
      return arrived.size() >= n;
    });
    return arrived;
  }

  // Runs the loop until pred holds, for at most the limit.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_for(10ms);
    }
    return pred();
  }
  void runFor(std::chrono::milliseconds d) {
    ioc_.restart();
    ioc_.run_for(d);
  }

  support::LogCapture logs_;
  boost::asio::io_context ioc_{1};
  sys::UniqueFd slave_;
  std::string got_;
  std::vector<std::pair<std::string, bool>> chunks_;  // each chunk, and whether it was prompt
  std::vector<std::string> ends_;
};

TEST_F(TerminalTest, OutputInOrderHeldWhilePausedThenTheHangUpOnce) {
  auto t = open();
  ASSERT_TRUE(t);
  // More than the terminal holds at once, so the writer waits on the reader.
  const std::string first = pattern(20000);
  std::thread writer([&] { writeSlave(first); });
  t->StartReading();
  const bool all = runUntil([&] { return got_.size() == first.size(); });
  writer.join();
  ASSERT_TRUE(all) << got_.size();
  EXPECT_TRUE(got_ == first);

  // Paused, what is drawn stays in the terminal; resumed, it comes.
  t->PauseReading();
  writeSlave("held");
  runFor(100ms);
  EXPECT_EQ(got_.size(), first.size());
  t->ResumeReading();
  ASSERT_TRUE(runUntil([&] { return got_.size() == first.size() + 4; }));
  EXPECT_EQ(got_.substr(first.size()), "held");

  // A pause the loop has not acted on yet, undone at once, stops nothing.
  t->PauseReading();
  t->ResumeReading();
  writeSlave("quick");
  ASSERT_TRUE(runUntil([&] { return got_.size() == first.size() + 9; })) << got_.size();
  EXPECT_EQ(got_.substr(first.size()), "heldquick");

  slave_.reset();
  ASSERT_TRUE(runUntil([&] { return !ends_.empty(); }));
  t->Close();
  runFor(50ms);
  EXPECT_EQ(ends_, std::vector<std::string>{"read /dev/ptmx: Input/output error"});
  EXPECT_TRUE(t->Ended());
}

// Each read waits for the terminal to be readable: output of any length, however it splits into
// reads, arrives whole, and so does a single byte drawn after a burst, with nothing left behind
// for a readiness that never comes.
TEST_F(TerminalTest, OutputOfAnyLengthArrivesWholeAndSoDoesALateByte) {
  auto t = open();
  ASSERT_TRUE(t);
  t->StartReading();
  std::string want;
  for (std::size_t size : {std::size_t{1}, Terminal::readSize - 1, Terminal::readSize,
                           Terminal::readSize + 1, 3 * Terminal::readSize, std::size_t{100'001}}) {
    SCOPED_TRACE(size);
    const std::string burst = pattern(size);
    want += burst;
    // The terminal holds less than the larger bursts: the writer waits on the reader.
    std::thread writer([&] { writeSlave(burst); });
    const bool all = runUntil([&] { return got_.size() == want.size(); });
    writer.join();
    ASSERT_TRUE(all) << got_.size() << " of " << want.size();
    want += "z";
    writeSlave("z");
    ASSERT_TRUE(runUntil([&] { return got_.size() == want.size(); }))
        << got_.size() << " of " << want.size();
  }
  EXPECT_TRUE(got_ == want);
  t->Close();
}

// Only output that streams gathers: the first output after a quiet spell is read as it comes, and
// so is what follows it at once; the read after that, which finds the output streaming, starts a
// gathering (made very long here) that holds what comes next.
TEST_F(TerminalTest, OutputAfterAQuietSpellIsReadAsItComesAndAStreamGathers) {
  Terminal::Limits limits;
  limits.outputGather = std::chrono::seconds(60);
  auto t = open(limits);
  ASSERT_TRUE(t);
  t->StartReading();
  writeSlave("first");
  ASSERT_TRUE(runUntil([&] { return got_ == "first"; }));
  writeSlave(" then");
  ASSERT_TRUE(runUntil([&] { return got_ == "first then"; })) << got_;
  writeSlave(" held");
  runFor(300ms);
  EXPECT_EQ(got_, "first then");
  t->Close();
}

// Keystrokes end a gathering of output at once: the terminal is watched again, so keystrokes
// that must wait for the client still arrive whole, and what the client draws next comes long
// before the gathering (made very long here) would have ended.
TEST_F(TerminalTest, KeystrokesEndAGatheringAndWaitForTheTerminalAsBefore) {
  Terminal::Limits limits;
  limits.outputGather = std::chrono::seconds(60);
  auto t = open(limits);
  ASSERT_TRUE(t);
  t->StartReading();
  // Two reads in a row: output that streams, which gathers.
  writeSlave("un");
  ASSERT_TRUE(runUntil([&] { return got_ == "un"; }));
  writeSlave("asked");
  ASSERT_TRUE(runUntil([&] { return got_ == "unasked"; }));
  // Gathering now. More than the terminal takes at once, so some of it waits for writability.
  const std::string sent = pattern(200 * 1024);
  ASSERT_FALSE(t->Input(sent));
  const std::string arrived = readSlave(sent.size());
  ASSERT_GE(arrived.size(), sent.size());
  EXPECT_TRUE(arrived == sent) << arrived.size() << " bytes arrived";
  writeSlave("echo");
  EXPECT_TRUE(runUntil([&] { return got_ == "unaskedecho"; })) << got_;
  EXPECT_FALSE(t->Ended());
  t->Close();
}

// What the client draws just before it ends is read to the end before the hang-up, even when
// flow control had paused the reading: the client's end resumes it.
TEST_F(TerminalTest, WhatTheClientDrawsAsItEndsIsReadBeforeTheHangUp) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool paused;
  };
  const Case cases[] = {
      {"reading", 100'000, false},
      {"paused", 2'000, true},  // less than the terminal holds, so the client can end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got_.clear();
    ends_.clear();
    auto t = open(
        {}, {"sh", "-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' v"}, true);
    ASSERT_TRUE(t);
    if (c.paused) t->PauseReading();
    t->StartReading();
    ASSERT_TRUE(runUntil([&] { return !ends_.empty(); })) << got_.size() << " bytes read";
    EXPECT_EQ(got_, std::string(c.bytes, 'v'));
    EXPECT_EQ(ends_, std::vector<std::string>{"read /dev/ptmx: Input/output error"});
  }
}

// What the user waits for, the first output after keystrokes or a resize, is marked so, and
// nothing else is: the connection sends it at once and may hold the rest back for a moment.
TEST_F(TerminalTest, TheFirstOutputAfterKeystrokesOrAResizeIsPrompt) {
  auto t = open();
  ASSERT_TRUE(t);
  t->StartReading();
  auto draw = [&](const std::string& text) {
    const auto before = got_.size();
    writeSlave(text);
    return runUntil([&] { return got_.size() == before + text.size(); });
  };
  ASSERT_TRUE(draw("unasked"));
  ASSERT_FALSE(t->Input("k"));
  char key = 0;
  ASSERT_EQ(::read(slave_.get(), &key, 1), 1);
  ASSERT_TRUE(draw("echo"));
  ASSERT_TRUE(draw("more"));
  ASSERT_FALSE(t->Resize(100, 40));
  ASSERT_TRUE(draw("redraw"));
  ASSERT_TRUE(draw("after"));
  EXPECT_EQ(chunks_, (std::vector<std::pair<std::string, bool>>{{"unasked", false},
                                                                {"echo", true},
                                                                {"more", false},
                                                                {"redraw", true},
                                                                {"after", false}}));
  t->Close();
}

// Keystrokes beyond what the terminal takes at once wait in the backlog, and Input never blocks;
// they arrive whole and in order as the client reads them.
TEST_F(TerminalTest, InputWaitsInTheBacklogAndArrivesWhole) {
  auto t = open();
  ASSERT_TRUE(t);
  const std::string sent = pattern(200 * 1024);
  const auto before = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < sent.size(); at += 16 * 1024) {
    ASSERT_FALSE(t->Input(std::string_view(sent).substr(at, 16 * 1024)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "Input waited";

  const std::string arrived = readSlave(sent.size());
  ASSERT_GE(arrived.size(), sent.size());
  EXPECT_TRUE(arrived == sent) << arrived.size() << " bytes arrived";
  EXPECT_FALSE(t->Ended());
}

// A client that stops reading its terminal (suspended, say): the terminal is closed once it has
// taken nothing for the stall limit while input waits, or at once when the backlog overflows;
// either way its client is killed and reaped.
TEST_F(TerminalTest, TerminalNotTakingInputIsClosed) {
  struct Case {
    const char* name;
    Terminal::Limits limits;
    std::size_t input;
    const char* inputError;
    const char* logged;
  };
  const Case cases[] = {
      {"stall", {1024 * 1024, 1000ms}, 300 * 1024, "", "t: it took no input for 1s"},
      {"backlog",
       {64 * 1024, 10000ms},
       400 * 1024,
       "input backlog full",
       "t: it is not taking input (backlog of 65536 bytes full)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends_.clear();
    auto t = open(c.limits);
    ASSERT_TRUE(t);
    t->StartReading();
    const pid_t pid = t->ClientPid();
    std::string error;
    for (std::size_t at = 0; at < c.input && error.empty(); at += 8192) {
      if (auto err = t->Input(pattern(8192))) error = err.Text();
    }
    EXPECT_EQ(error, c.inputError);
    ASSERT_TRUE(runUntil([&] { return !ends_.empty(); }));
    EXPECT_EQ(ends_, std::vector<std::string>{"<closed>"});
    EXPECT_EQ(logs_.Count(std::string("Closing the terminal of ") + c.logged), 1);
    EXPECT_TRUE(runUntil([&] { return gone(pid); })) << "client " << pid << " left behind";
    auto late = t->Input("x");
    EXPECT_EQ(late ? late.Text() : "<written>", "io: read/write on closed pipe");
  }
}

TEST_F(TerminalTest, ClientIsReapedWhenItEndsByItself) {
  auto t = open({}, {"sleep", "0.2"});
  ASSERT_TRUE(t);
  t->StartReading();
  const pid_t pid = t->ClientPid();
  EXPECT_TRUE(runUntil([&] { return gone(pid); })) << "client " << pid << " left a zombie";
}

TEST_F(TerminalTest, CloseEndsOnceAndReapsTheClient) {
  auto t = open();
  ASSERT_TRUE(t);
  t->StartReading();
  const pid_t pid = t->ClientPid();
  t->Close();
  t->Close();
  EXPECT_EQ(ends_, std::vector<std::string>{"<closed>"});
  EXPECT_TRUE(runUntil([&] { return gone(pid); })) << "client " << pid << " left behind";
  EXPECT_FALSE(t->Resize(80, 24));
}

}  // namespace
}  // namespace relay
