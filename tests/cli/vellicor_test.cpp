// The built vellicor program run as a child: texts, statuses, banner, signals and the token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "subprocess.hpp"
#include "support/standin/relay.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using clitest::Outcome;
using clitest::Subprocess;
using clitest::WithEnv;

const std::string kBinary = VELLICOR_BINARY;

// A loopback port nothing listens on: the bridge may try to dial it, and nothing else.
const std::string kServer = "http://127.0.0.1:1";

// Both the mark that startBridge waits for and a part of the expected output.
const std::string kConnecting = "Connecting to server...\n";

std::vector<std::string> withBinary(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return args;
}

// The test's own environment without anything that points at another tmux or a proxy.
std::vector<std::string> baseEnv() {
  // TMUX and TMUX_TMPDIR lead tmux to the developer's own server, and a proxy setting could send
  // the dial elsewhere. Proxy names are in use in both cases, so both are removed.
  auto env = clitest::CurrentEnv();
  for (const char* name : {"TMUX", "TMUX_TMPDIR", "http_proxy", "https_proxy", "all_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env = WithEnv(std::move(env), name, nullptr);
  }
  return env;
}

// Whether `line` starts with a log time stamp: "YYYY/MM/DD HH:MM:SS ".
bool startsWithTimestamp(std::string_view line) {
  // A 'd' stands for one digit, and other characters must match as they are. The shape is 20
  // characters long with its closing space, so a line that passes can be cut with substr(20) to
  // get the message.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The expected banner for kServer. Names are given as the bridge shows them: banner({"alpha"}) has
// "Sessions: 1" and one bullet line.
std::string banner(const std::vector<std::string>& sessions) {
  std::string out = "Tamberlo Bridge v0.5.1\n====================\nServer: " + kServer +
                    "\nSessions: " + std::to_string(sessions.size()) + "\n";
  for (const auto& s : sessions) out += "  \xe2\x80\xa2 " + s + "\n";
  return out + "\n";
}

// ---- commands that print and end --------------------------------------------------------------

const std::string kUsage =
    "vellicor - Bridge for Tamberlo\n"
    "\n"
    "Usage:\n"
    "  vellicor connect <token>            Connect to server with machine token\n"
    "  vellicor install-service <token>    Install as systemd service\n"
    "  vellicor uninstall-service          Remove the systemd service\n"
    "  vellicor --version                  Show version\n"
    "\n"
    "Instead of <token>, -token-file PATH reads it from a file only you can read.\n"
    "\n"
    "Get your token at " +
    std::string(config::DashboardURL) + "\n";

// Printed for -help and after option errors, in each case to standard error. The default URL is
// taken from config, so a change there needs no edit here.
const std::string kOptionList =
    "Usage of vellicor:\n"
    "  -server string\n"
    "    \tServer URL (default \"" +
    std::string(config::DefaultServerURL) +
    "\")\n"
    "  -token-file string\n"
    "    \tRead the machine token from the first line of this file,\n"
    "    \twhich only its owner may read (instead of <token>)\n"
    "  -version\n"
    "    \tShow version\n";

// Here out and err are the complete streams, not parts to be found in them.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, PrintsAndExits) {
  const Case& c = GetParam();
  Outcome r = clitest::Run(withBinary(c.args), baseEnv());
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// The table fixes three statuses: 0 for -version and -help, 1 for a missing or unknown command or
// token, 2 for an option that can't be parsed. A -version wins over a command that follows it. In
// token_twice the file doesn't exist, so the message shows that the conflict is noticed before the
// file is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        Case{"no_arguments", {}, kUsage, "", 1},
        Case{"version_before_command",
             {"-version", "connect", "abc"},
             "vellicor bridge v0.5.1\n",
             "",
             0},
        Case{"version_two_dashes", {"--version"}, "vellicor bridge v0.5.1\n", "", 0},
        Case{"connect_without_token", {"connect"}, "Usage: vellicor connect <token>\n", "", 1},
        Case{"unknown_command", {"status"}, kUsage, "", 1},
        Case{"command_case_matters", {"Connect", "abc"}, kUsage, "", 1},
        Case{"install_service_without_token",
             {"install-service"},
             "Usage: vellicor [-server URL] install-service <token>\n"
             "       vellicor [-server URL] -token-file PATH install-service\n",
             "",
             1},
        Case{"token_twice",
             {"-token-file", "/nonexistent", "connect", "abc"},
             "",
             "Give the token either as an argument or with -token-file, not both\n",
             1},
        Case{"undefined_option",
             {"-bogus"},
             "",
             "flag provided but not defined: -bogus\n" + kOptionList,
             2},
        Case{
            "missing_value", {"-server"}, "", "flag needs an argument: -server\n" + kOptionList, 2},
        Case{"help", {"-help"}, "", kOptionList, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A write to a pipe nobody reads must fail quietly instead of killing the process.
TEST(BrokenOutput, VersionIntoAClosedPipeStillExitsZero) {
  Subprocess child(withBinary({"--version"}), baseEnv(), /*brokenStdout=*/true);
  Outcome r = child.Wait(10s);
  ASSERT_FALSE(r.timedOut);
  // By default SIGPIPE ends a process that writes to such a pipe; that would show here as a signal
  // and leave exitStatus at -1.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
}

// ---- connect, against a private tmux server ---------------------------------------------------

class Connect : public testing::Test {
 protected:
  // Every tmux the bridge or the test runs talks to the server in this test's own folder.
  std::vector<std::string> env() const {
    return WithEnv(baseEnv(), "TMUX_TMPDIR", tmux_.Dir().c_str());
  }

  // Starts the bridge and waits until it has set up its signal task and is dialling.
  void startBridge(Subprocess& child) {
    // pid() is -1 when the child didn't start, and startError() then gives the reason.
    ASSERT_GT(child.pid(), 0) << child.startError();
    ASSERT_TRUE(child.WaitForOutput(kConnecting, 10s))
        << "stdout: " << child.out() << "\nstderr: " << child.err();
  }

  std::vector<std::string> connectArgs(const std::string& token) {
    return withBinary({"-server", kServer, "connect", token});
  }

  support::PrivateTmux tmux_;
  support::TempDir emptyDir_;
};

TEST_F(Connect, WithoutTmuxLogsAndFails) {
  // The empty folder replaces PATH for the child only. The program itself is still found, since
  // Spawn looks names up on the PATH of the test.
  auto env = WithEnv(this->env(), "PATH", emptyDir_.Path().c_str());
  Outcome r = clitest::Run(connectArgs("SECRETTOKEN"), env);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // One log line: time stamp, the sentence, and the lookup's own reason after the prefix.
  const std::string_view prefix = "Failed to initialize tmux: tmux not found: ";
  ASSERT_TRUE(startsWithTimestamp(r.err)) << r.err;
  std::string_view rest = std::string_view(r.err).substr(20);
  EXPECT_TRUE(rest.starts_with(prefix)) << r.err;
  // Longer than the prefix and a line feed, so some reason must follow; its wording is left open.
  EXPECT_GT(rest.size(), prefix.size() + 1) << r.err;
  EXPECT_TRUE(rest.ends_with("\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find("SECRETTOKEN"), std::string::npos);
}

TEST_F(Connect, BannerWithoutSessions) {
  Subprocess child(connectArgs("abc"), env());
  startBridge(child);
  // An exact comparison, so nothing may be printed ahead of the banner. The child is still running
  // at this point, and the destructor of Subprocess kills it.
  EXPECT_EQ(child.out(), banner({}) + kConnecting);
}

TEST_F(Connect, BannerListsOnlyTheBridgeSessions) {
  // Two sessions exist, but only the one with the "tmb-" prefix is listed, and without that
  // prefix.
  ASSERT_FALSE(tmux_.NewSession("tmb-alpha"));
  ASSERT_FALSE(tmux_.NewSession("work"));
  Subprocess child(connectArgs("abc"), env());
  startBridge(child);
  EXPECT_EQ(child.out(), banner({"alpha"}) + kConnecting);
}

TEST_F(Connect, TokenIsRemovedFromTheProcessList) {
  Subprocess child(connectArgs("SECRETTOKEN"), env());
  startBridge(child);

  std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel separates arguments in cmdline with NUL bytes. Finding "connect" with its NUL
  // proves that the file was read and still holds the arguments, so the missing token below isn't
  // just the result of an empty read.
  EXPECT_NE(cmdline.find(std::string("connect") + '\0'), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("SECRETTOKEN"), std::string::npos) << cmdline;

  // Stopping the child lets Wait collect all its output, so the token is looked for in everything
  // it printed, not only in the start.
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  Outcome r = child.Wait(10s);
  EXPECT_EQ(r.out.find("SECRETTOKEN"), std::string::npos);
  EXPECT_EQ(r.err.find("SECRETTOKEN"), std::string::npos) << r.err;
}

// A token file keeps the token off the command line: the relay still receives it, and nothing
// the bridge prints shows it.
TEST_F(Connect, TokenFromAFileReachesTheRelay) {
  standin::Relay relay;
  ASSERT_FALSE(relay.Start());
  std::string file = emptyDir_.Path() + "/token";
  // The spaces and the line feed must be trimmed: the request target below ends exactly with
  // FILETOKEN.
  std::ofstream(file) << "  FILETOKEN\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Subprocess child(withBinary({"-server", relay.Url(), "-token-file", file, "connect"}), env());
  ASSERT_GT(child.pid(), 0) << child.startError();
  // An accepted connection takes the place of startBridge as the sign that the child is up.
  auto conn = relay.Accept(10s);
  ASSERT_NE(conn, nullptr) << child.err();
  EXPECT_EQ(conn->Request().target, "/ws/bridge?token=FILETOKEN");
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  Outcome r = child.Wait(10s);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find("FILETOKEN"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("FILETOKEN"), std::string::npos) << r.err;
}

// A refused token file is one log line and status 1, before tmux is looked at or anything dials.
TEST_F(Connect, RefusedTokenFileIsOneLineAndStatusOne) {
  std::string file = emptyDir_.Path() + "/token";
  std::ofstream(file) << "FILETOKEN\n";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Outcome r = clitest::Run(withBinary({"-server", kServer, "-token-file", file, "connect"}), env());
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(startsWithTimestamp(r.err)) << r.err;
  // The first 20 characters are the time stamp checked above; the rest is compared whole,
  // including the advice with the path.
  EXPECT_EQ(r.err.substr(20), "Failed to read the token: " + file +
                                  ": permissions 0644 are too open; only its owner may have "
                                  "access (chmod 600 " +
                                  file + ")\n");
}

// The relay's shutdown order ends the connection loop, and with it the process, with status 0;
// the signal task goes away without a word.
TEST_F(Connect, ConnectsSaysHelloAndEndsWithStatusZeroOnTheRelaysShutdown) {
  ASSERT_FALSE(tmux_.NewSession("tmb-alpha"));
  ASSERT_FALSE(tmux_.NewSession("work"));
  standin::Relay relay;
  ASSERT_FALSE(relay.Start());
  Subprocess child(withBinary({"-server", relay.Url(), "connect", "SECRETTOKEN"}), env());
  ASSERT_GT(child.pid(), 0) << child.startError();

  auto conn = relay.Accept(10s);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Request().target, "/ws/bridge?token=SECRETTOKEN");
  auto hello = conn->Receive(10s);
  ASSERT_TRUE(hello) << "no hello";
  // Zero-filled, with the last byte kept from gethostname, so the name is terminated even when it
  // is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Compared as text, so the order of the JSON keys counts too. The session "work" is absent and
  // "tmb-alpha" appears as "alpha", just as in the banner.
  EXPECT_EQ(*hello,
            std::string(R"({"type":"bridge_hello","payload":{"version":"0.5.1","hostname":")") +
                host + R"(","os":"linux","sessions":[{"name":"alpha","window":"0"}]}})");
  // Waiting for this line before the shutdown is sent makes sure that it is part of the final
  // output compared below.
  ASSERT_TRUE(child.WaitForOutput("Connected!\n", 10s)) << child.out();
  ASSERT_TRUE(conn->Send(R"({"type":"bridge_shutdown"})"));

  Outcome r = child.Wait(20s);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0);
  // Spelled out instead of using banner(), which always names kServer, while this child was given
  // the relay's URL.
  EXPECT_EQ(r.out, "Tamberlo Bridge v0.5.1\n====================\nServer: " + relay.Url() +
                       "\nSessions: 1\n  \u2022 alpha\n\n" + kConnecting + "Connected!\n");
  // The program prints this word when a signal stops it, so its absence shows that the relay's
  // order ended the run.
  EXPECT_EQ(r.out.find("Disconnecting"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("SECRETTOKEN"), std::string::npos) << r.err;
}

// Adds the signal number as a parameter to the Connect fixture, so each test below runs once for
// SIGINT and once for SIGTERM.
class StopSignal : public Connect, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, PrintsDisconnectingAndExitsZero) {
  Subprocess child(connectArgs("abc"), env());
  startBridge(child);
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  Outcome r = child.Wait(10s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  // Only the start and the end are fixed, because the dial to a port where nothing listens may add
  // lines in between.
  EXPECT_TRUE(r.out.starts_with(banner({}) + kConnecting)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nDisconnecting...\n")) << r.out;
}

// A tmux that hangs while the banner's session list is made: a signal still ends the bridge at
// once, as it would later.
TEST_P(StopSignal, EndsTheBridgeWhileTmuxHangsAtStartUp) {
  const std::string dir = emptyDir_.Path();
  const std::string pidFile = dir + "/tmux.pid";
  {
    std::ofstream script(dir + "/tmux");
    script << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 60\n";
  }
  ASSERT_EQ(::chmod((dir + "/tmux").c_str(), 0755), 0);
  const std::string path = dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  Subprocess child(connectArgs("abc"), WithEnv(env(), "PATH", path.c_str()));
  ASSERT_GT(child.pid(), 0) << child.startError();
  pid_t hung = 0;
  for (int i = 0; i < 300 && hung == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream(pidFile) >> hung;
  }
  ASSERT_GT(hung, 0) << "the stand-in tmux never ran";

  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  Outcome r = child.Wait(15s);
  ::kill(hung, SIGKILL);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "\nDisconnecting...\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           // The name becomes part of the test's name, where only letters, digits
                           // and underscores are allowed.
                           return info.param == SIGINT ? std::string("SIGINT")
                                                       : std::string("SIGTERM");
                         });

}  // namespace
