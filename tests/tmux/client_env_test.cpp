// ClientEnvironment: the attached client's environment differs from the bridge's only in its
// TERM, which is always xterm-256color.
#include "tmux/client_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "tmux/terminfo_dir.hpp"

namespace tmux {
namespace {

using Env = std::vector<std::string>;

TEST(ClientEnvironment, Table) {
  struct Case {
    const char* what;
    Env in;
    Env want;
  };
  const Case cases[] = {
      {"xterm replaced", {"PATH=/bin", "TERM=xterm"}, {"PATH=/bin", "TERM=xterm-256color"}},
      {"TMUX kept", {"TMUX=/tmp/s,1,0", "TERM=screen"}, {"TMUX=/tmp/s,1,0", "TERM=xterm-256color"}},
      {"xterm-256color stays once", {"TERM=xterm-256color"}, {"TERM=xterm-256color"}},
      {"order of the rest kept",
       {"TERM=linux", "B=2", "A=1"},
       {"B=2", "A=1", "TERM=xterm-256color"}},
      {"TERM unset", {"PATH=/bin"}, {"PATH=/bin", "TERM=xterm-256color"}},
      {"TERM empty", {"TERM=", "A=1"}, {"A=1", "TERM=xterm-256color"}},
      {"TERM dumb", {"A=1", "TERM=dumb"}, {"A=1", "TERM=xterm-256color"}},
      {"every TERM goes", {"TERM=xterm", "TERM=dumb"}, {"TERM=xterm-256color"}},
      {"similar names are not TERM",
       {"TERMINFO=/x", "XTERM=dumb"},
       {"TERMINFO=/x", "XTERM=dumb", "TERM=xterm-256color"}},
      {"case matters", {"term=xterm"}, {"term=xterm", "TERM=xterm-256color"}},
      {"empty environment", {}, {"TERM=xterm-256color"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientEnvironment(c.in), c.want) << c.what;
}

TEST(ClientEnvironment, WithTheBridgesTerminalDescription) {
  struct Case {
    const char* what;
    Env in;
    Env want;
  };
  const Case cases[] = {
      {"TERM and TERMINFO at the end",
       {"PATH=/bin", "TERM=xterm"},
       {"PATH=/bin", "TERMINFO=/usr/share/vellicor/terminfo", "TERM=vellicor"}},
      {"the user's TERMINFO replaced",
       {"TERMINFO=/home/u/.terminfo", "A=1"},
       {"A=1", "TERMINFO=/usr/share/vellicor/terminfo", "TERM=vellicor"}},
      {"TERMINFO_DIRS kept",
       {"TERMINFO_DIRS=/x"},
       {"TERMINFO_DIRS=/x", "TERMINFO=/usr/share/vellicor/terminfo", "TERM=vellicor"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientEnvironment(c.in, "/usr/share/vellicor/terminfo"), c.want) << c.what;
  }
}

// The description is found beside the program (a build folder) or in ../share/vellicor (an
// installed one), and only where the compiled entry is there.
TEST(TerminfoDir, BesideTheProgramOrInItsShareFolder) {
  namespace fs = std::filesystem;
  support::TempDir tmp;
  const fs::path root = tmp.Path();
  auto entry = [](const fs::path& dir) {
    fs::create_directories(dir / "v");
    std::ofstream(dir / "v" / "vellicor") << "compiled";
  };
  fs::create_directories(root / "build");
  entry(root / "build" / "terminfo");
  fs::create_directories(root / "usr" / "bin");
  entry(root / "usr" / "share" / "vellicor" / "terminfo");
  fs::create_directories(root / "bare" / "terminfo" / "v");

  EXPECT_EQ(FindTerminfoDir((root / "build").string()), (root / "build" / "terminfo").string());
  EXPECT_EQ(FindTerminfoDir((root / "usr" / "bin").string()),
            (root / "usr" / "bin" / ".." / "share" / "vellicor" / "terminfo").string());
  EXPECT_EQ(FindTerminfoDir((root / "bare").string()), "");
  EXPECT_EQ(FindTerminfoDir(""), "");
}

// The value holds a second '=' and a space, to show that an entry is copied whole; the count of 1
// also rules out duplicates.
TEST(CurrentEnvironment, CopiesTheProcessEnvironment) {
  support::ScopedEnv var("VELLICOR_ENV_TEST", "a=b c");
  Env env = CurrentEnvironment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELLICOR_ENV_TEST=a=b c"), 1);
}

}  // namespace
}  // namespace tmux
