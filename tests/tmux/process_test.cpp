// The process runner against real programs: exit statuses, captured output, the child's standard
// streams and descriptors, and start failures.
#include "tmux/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "sys/unique_fd.hpp"

namespace tmux {
namespace {

using Args = std::vector<std::string>;

std::string errorText(const errs::Error& err) {
  return err ? err.Text() : "<no error>";
}

TEST(Process, ExitStatusAndSignalTexts) {
  struct Case {
    const char* script;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    errs::Error err = tmux::Run(Args{"sh", "-c", c.script});
    EXPECT_EQ(err ? err.Text() : "", c.want) << "Run: " << c.script;
    auto out = Output(Args{"sh", "-c", c.script});
    EXPECT_EQ(out ? "" : out.error().Text(), c.want) << "Output: " << c.script;
  }
}

TEST(Process, OutputCapturesStdoutExactly) {
  auto out = Output(Args{"printf", "a\\000b\\r\\nlast"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, std::string("a\0b\r\nlast", 9));

  // More than a pipe holds: the output must be drained while the child runs, not after.
  out = Output(Args{"head", "-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), 1000000u);
  EXPECT_EQ(out->find_first_not_of('\0'), std::string::npos);
}

TEST(Process, StandardStreamsAndStderrKeptOut) {
  // Standard input and error are /dev/null; standard error never reaches the output.
  auto out = Output(Args{"sh", "-c", "echo oops >&2; readlink /proc/self/fd/0 /proc/self/fd/2"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "/dev/null\n/dev/null\n");

  // A program reading standard input sees end of file at once instead of waiting.
  out = Output(Args{"cat"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "");

  // Run sends standard output to /dev/null as well; $$ is the shell the runner started.
  support::TempDir dir;
  const std::string file = dir.Path() + "/fds";
  // The shell's own descriptors are read through a command substitution: dash applies a
  // redirection such as "> file" to itself before it starts the command.
  errs::Error err = tmux::Run(
      Args{"sh", "-c",
           "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " + file});
  ASSERT_FALSE(err) << err.Text();
  auto seen = Output(Args{"cat", file});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen, "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // Descriptors the bridge holds without O_CLOEXEC, as another thread might at any moment.
  sys::UniqueFd plain(::open("/dev/null", O_RDONLY));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  sys::UniqueFd pipeRead(p[0]), pipeWrite(p[1]);
  ASSERT_TRUE(plain);

  // ls holds one descriptor of its own, for the folder it lists: the lowest free one, 3.
  auto out = Output(Args{"ls", "/proc/self/fd"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

TEST(Process, EnvironmentAndWorkingFolderInherited) {
  support::ScopedEnv var("VELLICOR_PROCESS_TEST", "inherited value");
  auto out = Output(Args{"sh", "-c", "printf '%s|' \"$VELLICOR_PROCESS_TEST\"; pwd"});
  ASSERT_TRUE(out) << out.error().Text();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*out, std::string("inherited value|") + cwd + "\n");
}

TEST(Process, SignalsResetInTheChild) {
  // The bridge may ignore SIGPIPE or block signals; its children must not inherit either.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  auto out = Output(Args{"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  errs::Error killed = tmux::Run(Args{"sh", "-c", "kill -TERM $$"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);

  ASSERT_TRUE(out) << out.error().Text();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out->c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << *out;
  EXPECT_EQ(blocked, 0u) << *out;
  // Only signals 1 to 31 count: the C library leaves its two internal signals (32 and 33)
  // ignored during the spawn, and every program's C library takes them over at start-up.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << *out;
  EXPECT_EQ(errorText(killed), "signal: terminated");
}

TEST(Process, StartFailures) {
  errs::Error err = tmux::Run(Args{"vellicor-no-such-program"});
  EXPECT_EQ(errorText(err),
            "exec: \"vellicor-no-such-program\": executable file not found in $PATH");
  auto out = Output(Args{"vellicor-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "exec: \"vellicor-no-such-program\": executable file not found in $PATH");

  // Found, but not allowed to run.
  support::TempDir dir;
  const std::string tool = dir.Path() + "/tool";
  sys::UniqueFd fd(::open(tool.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  fd.reset();
  err = tmux::Run(Args{tool});
  EXPECT_EQ(errorText(err), "fork/exec " + tool + ": Permission denied");
  EXPECT_EQ(err.Code(), std::errc::permission_denied);

  EXPECT_TRUE(tmux::Run(Args{}));

  // An argument or a variable with a NUL would be cut short: refused, nothing runs.
  const std::string marker = dir.Path() + "/ran";
  err = tmux::Run(Args{"sh", "-c", std::string("touch ", 6) + marker + std::string("\0x", 2)});
  EXPECT_EQ(errorText(err), "fork/exec sh: Invalid argument");
  SpawnOptions withNul;
  withNul.environment = std::vector<std::string>{std::string("A=b\0c", 5)};
  EXPECT_FALSE(Spawn(Args{"sh", "-c", "touch " + marker}, withNul));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Process, LookupHappensAtEveryStart) {
  support::TempDir dir;
  {
    support::ScopedEnv path("PATH", dir.Path());
    EXPECT_EQ(errorText(tmux::Run(Args{"true"})),
              "exec: \"true\": executable file not found in $PATH");
  }
  EXPECT_EQ(errorText(tmux::Run(Args{"true"})), "<no error>");
}

TEST(Process, TerminalBecomesTheControllingTerminal) {
  sys::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  char name[64];
  ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);

  SpawnOptions options;
  options.terminal = name;
  // The child must lead a session of its own (field 6 of its stat is its session id), and
  // /dev/tty opens only for a process that has a controlling terminal.
  auto child = Spawn(Args{"sh", "-c",
                          "tty; set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ] && echo leader; "
                          ": < /dev/tty && echo ctty"},
                     options);
  ASSERT_TRUE(child) << child.error().Text();

  std::string seen;
  char buf[512];
  for (int i = 0; i < 100; ++i) {
    pollfd pfd{master.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone and nothing holds the terminal
    seen.append(buf, static_cast<size_t>(n));
  }
  errs::Error err = child->Wait();
  EXPECT_FALSE(err) << err.Text();

  EXPECT_NE(seen.find(std::string(name) + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("leader\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ctty\r\n"), std::string::npos) << seen;
}

// A program that does not answer within the limit is killed and reaped, with one log line; so is
// the wait for output that a child of the program keeps open after the program itself ended.
TEST(Process, CommandsThatHangAreKilledAtTheLimit) {
  std::vector<std::string> logged;
  logging::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  const auto before = std::chrono::steady_clock::now();
  errs::Error err = tmux::Run(Args{"sleep", "30"}, std::chrono::seconds(1));
  EXPECT_EQ(errorText(err), "timed out after 1 s");
  auto out = tmux::Output(Args{"sh", "-c", "echo partial; sleep 3 & exec sleep 30"},
                          std::chrono::seconds(1));
  EXPECT_EQ(out ? "<output>" : out.error().Text(), "timed out after 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  logging::SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].ends_with("Killed sleep 30: no answer within 1s")) << logged[0];
  EXPECT_TRUE(
      logged[1].ends_with("Killed sh -c echo partial; sleep 3 & exec sleep 30: no answer "
                          "within 1s"))
      << logged[1];
}

}  // namespace
}  // namespace tmux
