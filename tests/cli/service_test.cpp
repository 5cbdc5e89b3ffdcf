// install-service and uninstall-service run as the built program against a stand-in systemctl
// that records its arguments, in a home folder of the test's own.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "subprocess.hpp"
#include "support/tmux/temp_dir.hpp"
#include "tmux/look_path.hpp"

namespace {

using clitest::Outcome;
using clitest::WithEnv;

// Starts the built program as a child process and then checks its exit status, its output, the
// files it left and the systemctl calls it made. The fixture's SetUp writes a shell script named
// systemctl; env() points HOME, PATH and the script's log at the fixture's temporary folders, and
// run() starts the program with that environment. The helpers below read back contents, modes and
// existence. The log grows over all the runs within one test, so a test that wants to see only its
// later calls has to delete the log first.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? buf : path;
}

std::string folderOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// A file that can't be opened reads as an empty string, so calls() == "" also covers a log that
// was never created.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type and keeps the permission bits: st_mode 0100600 of a regular file
// becomes 0600. A file that can't be examined gives 0, which fails a comparison with a real mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes and before a script is run. chmod sets the exact mode, which the umask would otherwise
// narrow. ASSERT_EQ needs a void function, and its failure returns from this helper only, not from
// the calling test.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class ServiceCommand : public testing::Test {
 protected:
  void SetUp() override {
    // Looked up on the test's own PATH, then resolved through symbolic links, so tmuxDir_ is the
    // folder of the real program.
    auto tmux = tmux::LookPath("tmux");
    ASSERT_TRUE(tmux) << tmux.error().Text();
    tmuxDir_ = folderOf(realPath(*tmux));
    // The stand-in appends its arguments to a log and exits with $SYSTEMCTL_STATUS.
    writeFile(stub_.Path() + "/systemctl",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$SYSTEMCTL_LOG\"\n"
              "exit \"${SYSTEMCTL_STATUS:-0}\"\n",
              0755);
    tokenDir_ = home_.Path() + "/.config/vellicor";
    tokenFile_ = tokenDir_ + "/token";
    unitFile_ = home_.Path() + "/.config/systemd/user/vellicor.service";
    log_ = stub_.Path() + "/log";
  }

  std::vector<std::string> env(const std::string& path, const char* status = "0") const {
    auto env = WithEnv(clitest::CurrentEnv(), "XDG_CONFIG_HOME", nullptr);
    env = WithEnv(std::move(env), "HOME", home_.Path().c_str());
    env = WithEnv(std::move(env), "PATH", path.c_str());
    env = WithEnv(std::move(env), "SYSTEMCTL_LOG", log_.c_str());
    return WithEnv(std::move(env), "SYSTEMCTL_STATUS", status);
  }
  // systemctl is the stand-in, and tmux is found.
  std::vector<std::string> stubEnv(const char* status = "0") const {
    return env(stubPath(), status);
  }
  std::string stubPath() const { return stub_.Path() + ":" + tmuxDir_; }

  // Puts the program in front as argv[0] and uses Run's default time-out of 20 seconds. The check
  // is an EXPECT because ASSERT can't be used in a function that returns a value.
  Outcome run(std::vector<std::string> args, const std::vector<std::string>& env) const {
    args.insert(args.begin(), VELLICOR_BINARY);
    Outcome r = clitest::Run(args, env);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  std::string calls() const { return contents(log_); }

  // The unit line expected for a given relay: each argument in its own quotes, options before the
  // command, and the path of the token file where the token itself would otherwise show.
  std::string execStart(const std::string& server) const {
    return "ExecStart=\"" + realPath(VELLICOR_BINARY) + "\" \"-server\" \"" + server +
           "\" \"-token-file\" \"" + tokenFile_ + "\" \"connect\"\n";
  }

  support::TempDir home_;
  support::TempDir stub_;
  std::string tmuxDir_;
  std::string tokenDir_;
  std::string tokenFile_;
  std::string unitFile_;
  std::string log_;
};

TEST_F(ServiceCommand, InstallsAndStartsThenReplacesAndRestarts) {
  Outcome first =
      run({"-server", "wss://relay.example.org", "install-service", "FIRSTTOKEN"}, stubEnv());
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  // The script writes "$*", so each call is one line with its arguments joined by spaces.
  // Comparing the whole log also fixes the order: systemd reloads its units before the new one is
  // enabled.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now vellicor.service\n");
  // The token came as an argument without a line feed; the file ends with one.
  EXPECT_EQ(contents(tokenFile_), "FIRSTTOKEN\n");
  EXPECT_EQ(modeOf(tokenFile_), 0600u);
  EXPECT_EQ(modeOf(tokenDir_), 0700u);
  std::string unit = contents(unitFile_);
  EXPECT_NE(unit.find(execStart("wss://relay.example.org")), std::string::npos) << unit;
  // A user service doesn't get the PATH of the shell that installed it, so the unit has to carry
  // it for tmux to be found.
  EXPECT_NE(unit.find("Environment=\"PATH=" + stubPath() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=always\nRestartSec=5\n"), std::string::npos) << unit;
  for (const char* said :
       {"Wrote the token to ", "Wrote the unit to ", "journalctl --user -u vellicor -f",
        "systemctl --user status vellicor", "loginctl enable-linger"}) {
    EXPECT_NE(first.out.find(said), std::string::npos) << said << "\n" << first.out;
  }
  // The messages name the file the token went to but must not show the token on either stream.
  EXPECT_EQ(first.out.find("FIRSTTOKEN"), std::string::npos);
  EXPECT_EQ(first.err.find("FIRSTTOKEN"), std::string::npos);

  // Again, with the token from a file and another relay: both replaced, the service restarted.
  std::string given = home_.Path() + "/given";
  writeFile(given, "SECONDTOKEN\n", 0600);
  Outcome second = run(
      {"-server", "wss://other.example.org", "-token-file", given, "install-service"}, stubEnv());
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  // The log was not deleted in between: the first two lines are from the first install, the last
  // three from the second. The extra restart matters because "enable --now" leaves a service that
  // already runs as it is, with its old arguments.
  EXPECT_EQ(calls(),
            "--user daemon-reload\n--user enable --now vellicor.service\n"
            "--user daemon-reload\n--user enable --now vellicor.service\n"
            "--user restart vellicor.service\n");
  EXPECT_EQ(contents(tokenFile_), "SECONDTOKEN\n");
  EXPECT_NE(contents(unitFile_).find(execStart("wss://other.example.org")), std::string::npos);
}

// systemd's own checker accepts the unit without a single warning, where it is installed.
TEST_F(ServiceCommand, UnitPassesSystemdAnalyzeVerify) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // In ExecStart systemd expands % as a specifier and $ as a variable, so a URL holding both tests
  // how the unit is written, not just its layout.
  ASSERT_EQ(run({"-server", "wss://relay.example.org/a%25b$x", "install-service", "T"}, stubEnv())
                .exitStatus,
            0);
  // --man=no: the manual page is installed with the package, not with the build.
  Outcome r = clitest::Run({analyze, "verify", "--man=no", unitFile_}, clitest::CurrentEnv());
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // Both streams are joined and must be empty, so a warning fails the test even when the checker
  // exits with 0.
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(ServiceCommand, FailingSystemctlLeavesTheFilesAndSaysHowToStartByHand) {
  Outcome r = run({"-server", "wss://relay.example.org", "install-service", "TOKEN"}, stubEnv("3"));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(contents(tokenFile_), "TOKEN\n");
  EXPECT_TRUE(exists(unitFile_));
  EXPECT_NE(r.err.find("Failed to start the service: systemctl --user daemon-reload: exit "
                       "status 3\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Start the bridge by hand with:\n  " + realPath(VELLICOR_BINARY) +
                       " -server wss://relay.example.org -token-file " + tokenFile_ + " connect\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ServiceCommand, MissingSystemctlFailsTheSameWay) {
  // Only tmux is on PATH: no systemctl at all.
  support::TempDir onlyTmux;
  // A link in a folder of its own, because tmuxDir_ may well hold a real systemctl too.
  ASSERT_EQ(::symlink((tmuxDir_ + "/tmux").c_str(), (onlyTmux.Path() + "/tmux").c_str()), 0);
  Outcome r = run({"install-service", "TOKEN"}, env(onlyTmux.Path()));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("exec: \"systemctl\": executable file not found in $PATH"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(unitFile_));
  EXPECT_NE(r.out.find("Start the bridge by hand with:"), std::string::npos) << r.out;
}

TEST_F(ServiceCommand, RefusesBeforeWritingAnything) {
  support::TempDir noTmux;
  // This folder has a systemctl but no tmux, so only the search for tmux can fail there.
  writeFile(noTmux.Path() + "/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  std::string open = home_.Path() + "/open";
  writeFile(open, "TOKEN\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    std::string said;  // in standard error, or for a usage in standard output
  };
  // Each case spoils one thing and leaves the rest usable, so the message can be tied to its
  // cause.
  const Case cases[] = {
      {"no token",
       {"install-service"},
       stubPath(),
       "Usage: vellicor [-server URL] install-service"},
      {"unusable URL",
       {"-server", "relay.example.org", "install-service", "T"},
       stubPath(),
       "Invalid server URL relay.example.org: "},
      {"tmux not found", {"install-service", "T"}, noTmux.Path(), "Failed to initialize tmux: "},
      {"open token file",
       {"-token-file", open, "install-service"},
       stubPath(),
       "Failed to read the token: " + open + ": permissions 0644 are too open"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, env(c.path));
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.name << ": " << r.out << r.err;
    // Even the folder must be missing, which shows that the checks come before the first write.
    // The cases share one home, so anything left by one would also fail those after it.
    EXPECT_FALSE(exists(home_.Path() + "/.config")) << c.name;
    EXPECT_EQ(calls(), "") << c.name;
  }
}

TEST_F(ServiceCommand, UninstallStopsAndRemovesEverything) {
  // Installs first so that there is something to remove; the log is then deleted, leaving only the
  // calls of the uninstall.
  ASSERT_EQ(run({"install-service", "TOKEN"}, stubEnv()).exitStatus, 0);
  ::unlink(log_.c_str());

  Outcome r = run({"uninstall-service"}, stubEnv());
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(calls(), "--user disable --now vellicor.service\n--user daemon-reload\n");
  EXPECT_FALSE(exists(unitFile_));
  EXPECT_FALSE(exists(tokenFile_));
  EXPECT_NE(r.out.find("Removed " + unitFile_ + "\n"), std::string::npos) << r.out;

  // Nothing left to remove: said so, and systemctl is not asked.
  ::unlink(log_.c_str());
  Outcome again = run({"uninstall-service"}, stubEnv());
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(again.out, "vellicor.service is not installed.\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceCommand, UninstallStillRemovesTheFilesWhenSystemctlFails) {
  ASSERT_EQ(run({"install-service", "TOKEN"}, stubEnv()).exitStatus, 0);
  // Only the uninstall sees a failing systemctl, since the install above ran with status 0. The
  // failure shows in the exit status, yet both files must go, so no token stays behind.
  Outcome r = run({"uninstall-service"}, stubEnv("1"));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Failed to stop the service: systemctl --user disable --now "
                       "vellicor.service: exit status 1"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(unitFile_));
  EXPECT_FALSE(exists(tokenFile_));
}

}  // namespace
