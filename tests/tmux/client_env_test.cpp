// ClientEnvironment: the attached client's environment differs from the bridge's only in its
// TERM, which is always xterm-256color.
#include "tmux/client_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/tmux/scoped_env.hpp"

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

TEST(CurrentEnvironment, CopiesTheProcessEnvironment) {
  support::ScopedEnv var("VELLICOR_ENV_TEST", "a=b c");
  Env env = CurrentEnvironment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELLICOR_ENV_TEST=a=b c"), 1);
}

}  // namespace
}  // namespace tmux
