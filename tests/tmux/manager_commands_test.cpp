// Manager's session commands against a real tmux on a private server: create, close, resize,
// capture, and targets that reach exactly the session named.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_names_table.hpp"
#include "sessions/session_name.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"
#include "tmux/manager.hpp"

namespace tmux {
namespace {

using Names = std::vector<std::string>;

std::string text(const errs::Error& err) {
  return err ? err.Text() : "<no error>";
}

// One value of a session's format, e.g. "#{pane_width}", without the line feed.
std::string show(const support::PrivateTmux& server, const std::string& session,
                 const std::string& format) {
  auto out = server.TmuxOutput({"display-message", "-p", "-t", "=" + session + ":", format});
  if (!out) return "<" + out.error().Text() + ">";
  if (out->ends_with('\n')) out->pop_back();
  return *out;
}

// The visible screen, once it contains want (bounded wait); empty when it never does.
std::string screenWith(const Manager& m, const std::string& target, const std::string& want) {
  std::string screen;
  bool seen = support::WaitUntil([&] {
    auto got = m.CapturePane(target);
    screen = got ? *got : "";
    return screen.find(want) != std::string::npos;
  });
  return seen ? screen : "";
}

class ManagerCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartServer()); }

  support::PrivateTmux server;
  Manager m;
};

TEST_F(ManagerCommands, CreateWithoutCommand) {
  ASSERT_EQ(text(m.CreateWindow("w", "")), "<no error>");
  EXPECT_EQ(server.SessionNames(), Names{"tmb-w"});
  EXPECT_EQ(show(server, "tmb-w", "#{status}"), "off");
  EXPECT_TRUE(
      support::WaitUntil([&] { return show(server, "tmb-w", "#{pane_current_command}") == "sh"; }));
}

TEST_F(ManagerCommands, CreateWithCommandKeepsTheSessionOpen) {
  // The arithmetic shows that sh ran the command: the echoed line differs from the typed one.
  ASSERT_EQ(text(m.CreateWindow("w", "echo hi-$((40+2))")), "<no error>");
  EXPECT_NE(screenWith(m, "tmb-w", "hi-42"), "");
  // Once the command has ended, the shell named by SHELL takes over and the session stays.
  ASSERT_FALSE(server.Tmux({"send-keys", "-t", "=tmb-w:", "echo still-$((1+1))", "Enter"}));
  EXPECT_NE(screenWith(m, "tmb-w", "still-2"), "");
  EXPECT_TRUE(server.HasSession("tmb-w"));
  EXPECT_EQ(show(server, "tmb-w", "#{status}"), "off");
}

TEST_F(ManagerCommands, CreateOfAnExistingSessionOnlyHidesItsStatusLine) {
  ASSERT_FALSE(server.NewSession("tmb-w"));
  const std::string id = show(server, "tmb-w", "#{session_id}");
  ASSERT_EQ(show(server, "tmb-w", "#{status}"), "on");

  ASSERT_EQ(text(m.CreateWindow("w", "echo again")), "<no error>");
  EXPECT_EQ(server.SessionNames(), Names{"tmb-w"});
  EXPECT_EQ(show(server, "tmb-w", "#{session_id}"), id);
  EXPECT_EQ(show(server, "tmb-w", "#{status}"), "off");
  EXPECT_EQ(show(server, "tmb-w", "#{pane_start_command}"), "");
}

TEST_F(ManagerCommands, RefusedNamesCreateNothing) {
  const std::string marker = server.Dir() + "/ran";
  const std::pair<std::string, std::string> cases[] = {
      {"a:b", "invalid session name \"a:b\": tmux does not allow ':' or '.'"},
      {"a.b", "invalid session name \"a.b\": tmux does not allow ':' or '.'"},
      {"a\nb", "invalid session name \"a\\nb\": control characters are not allowed"},
      // tmux would run this command itself while making up the name.
      {"#(touch " + marker + ")",
       "invalid session name \"#(touch " + marker + ")\": tmux rewrites '#', '$' and '\\'"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(text(m.CreateWindow(name, "")), want);
    EXPECT_EQ(text(m.CreateWindow(name, "echo x")), want);
  }
  EXPECT_EQ(server.SessionNames(), Names{});
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a command in the name ran";
}

// The rule against the real thing: every name it accepts, tmux keeps exactly; every name it
// refuses, tmux changes (apart from the few refused on purpose, see RefusedButKept, and those that
// tmux after 3.3 keeps, see KeptByLaterTmux).
TEST(SessionNameRule, MatchesTmux) {
  support::PrivateTmux server;
  ASSERT_FALSE(server.StartServer());
  auto keeps = [&](const std::string& name) {
    server.Tmux({"new-session", "-d", "-s", "tmb-" + name});
    auto names = server.SessionNames();
    bool kept = std::find(names.begin(), names.end(), "tmb-" + name) != names.end();
    // Whatever was made goes, by its id: a rewritten name might equal a later one.
    auto ids = server.TmuxOutput({"list-sessions", "-F", "#{session_id}"});
    const std::string all = ids ? *ids : "";
    std::string_view rest = all;
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
      server.Tmux({"kill-session", "-t", std::string(rest.substr(0, end))});
    }
    return kept;
  };
  auto version = server.TmuxOutput({"-V"});
  ASSERT_TRUE(version.ok()) << version.error().Text();
  const bool rewritesAll = version->starts_with("tmux 3.3");
  for (const auto& c : testdata::NewSessionNames) {
    if (!c.why.empty() && !rewritesAll &&
        std::ranges::count(testdata::KeptByLaterTmux, c.name) > 0) {
      continue;
    }
    EXPECT_EQ(keeps(c.name), c.why.empty()) << QuoteName(c.name) << " on " << *version;
  }
  for (const auto& c : testdata::RefusedButKept) {
    EXPECT_TRUE(keeps(c.name)) << QuoteName(c.name);
  }
}

TEST_F(ManagerCommands, Close) {
  ASSERT_FALSE(m.CreateWindow("w", ""));
  ASSERT_FALSE(m.CreateWindow("v", ""));
  EXPECT_EQ(text(m.CloseWindow("w")), "<no error>");
  EXPECT_EQ(server.SessionNames(), Names{"tmb-v"});
  EXPECT_EQ(text(m.CloseWindow("w")), "exit status 1");
  EXPECT_EQ(server.SessionNames(), Names{"tmb-v"});
}

TEST_F(ManagerCommands, TargetsReachOnlyTheSessionNamed) {
  ASSERT_FALSE(server.NewSession("tmb-abc"));
  const std::string size = show(server, "tmb-abc", "#{pane_width}x#{pane_height}");

  // A prefix or a pattern of tmb-abc reaches nothing.
  for (const char* name : {"a", "ab", "*", "?bc", "[a]bc", "a*"}) {
    EXPECT_EQ(text(m.CloseWindow(name)), "exit status 1") << name;
    const std::string target = m.GetWindowTarget(name);
    EXPECT_EQ(text(m.ResizePane(target, 30, 10)), "exit status 1") << name;
    auto screen = m.CapturePane(target);
    EXPECT_EQ(screen ? "<captured>" : screen.error().Text(),
              "failed to capture pane: exit status 1")
        << name;
    EXPECT_EQ(m.CaptureScrollback(target, 100), "") << name;
  }
  EXPECT_EQ(server.SessionNames(), Names{"tmb-abc"});
  EXPECT_EQ(show(server, "tmb-abc", "#{pane_width}x#{pane_height}"), size);

  // Creating "a" makes tmb-a although tmb-abc would answer to "tmb-a"; "*" makes tmb-*.
  ASSERT_EQ(text(m.CreateWindow("a", "")), "<no error>");
  ASSERT_EQ(text(m.CreateWindow("*", "")), "<no error>");
  ASSERT_EQ(text(m.CreateWindow("=x", "")), "<no error>");
  EXPECT_EQ(server.SessionNames(), (Names{"tmb-*", "tmb-=x", "tmb-a", "tmb-abc"}));

  // ':' and '.' would make a target of window and pane ("tmb-a:" is tmb-a's current window).
  for (const char* name : {"a:", "a.0", "a:0.0"}) {
    EXPECT_EQ(text(m.CloseWindow(name)), "invalid session name " +
                                             QuoteName(std::string("tmb-") + name) +
                                             ": tmux does not allow ':' or '.'");
    EXPECT_FALSE(m.CapturePane(m.GetWindowTarget(name)));
  }

  EXPECT_EQ(text(m.CloseWindow("*")), "<no error>");
  EXPECT_EQ(text(m.CloseWindow("=x")), "<no error>");
  EXPECT_EQ(text(m.CloseWindow("a")), "<no error>");
  EXPECT_EQ(server.SessionNames(), Names{"tmb-abc"});
}

TEST_F(ManagerCommands, ResizePane) {
  ASSERT_FALSE(m.CreateWindow("w", ""));
  // The only pane of a window always has the window's size; with three panes the active one
  // (the first, as -d keeps it) can take any size within the window.
  ASSERT_FALSE(server.Tmux({"split-window", "-d", "-h", "-t", "=tmb-w:"}));
  ASSERT_FALSE(server.Tmux({"split-window", "-d", "-v", "-t", "=tmb-w:"}));
  EXPECT_EQ(text(m.ResizePane(m.GetWindowTarget("w"), 30, 10)), "<no error>");
  EXPECT_EQ(show(server, "tmb-w", "#{pane_index}:#{pane_width}x#{pane_height}"), "0:30x10");
  EXPECT_EQ(text(m.ResizePane("tmb-missing", 30, 10)), "exit status 1");
}

TEST_F(ManagerCommands, CaptureScreenAndScrollback) {
  ASSERT_FALSE(m.CreateWindow("w", "seq 1 200"));
  const std::string screen = screenWith(m, "tmb-w", "200\n");
  ASSERT_NE(screen, "");

  // The whole history: from 1 up to the line just above the screen.
  const std::string history = m.CaptureScrollback("tmb-w", 50000);
  ASSERT_TRUE(history.starts_with("1\n2\n")) << history.substr(0, 20);
  const size_t lastStart = history.rfind('\n', history.size() - 2) + 1;
  const int last = std::stoi(history.substr(lastStart));
  EXPECT_TRUE(screen.starts_with(std::to_string(last + 1) + "\n")) << screen.substr(0, 20);

  // At most the number of lines asked for, ending at the same line.
  const std::string tail = m.CaptureScrollback("tmb-w", 10);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 10) << tail;
  EXPECT_TRUE(history.ends_with(tail));

  auto missing = m.CapturePane("tmb-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to capture pane: exit status 1");
  EXPECT_EQ(missing.error().Cause().Text(), "exit status 1");
  EXPECT_EQ(m.CaptureScrollback("tmb-missing", 50000), "");
}

// A session with no history gives no scrollback, not the top line of its screen.
TEST_F(ManagerCommands, ScrollbackOfASessionWithoutHistoryIsEmpty) {
  ASSERT_FALSE(m.CreateWindow("fresh", "echo TOPLINE"));
  ASSERT_NE(screenWith(m, "tmb-fresh", "TOPLINE"), "");
  EXPECT_EQ(m.CaptureScrollback("tmb-fresh", 50000), "");
}

}  // namespace
}  // namespace tmux
