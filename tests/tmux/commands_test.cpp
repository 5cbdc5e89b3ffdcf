// Argument lists of the tmux commands, exactly as tmux is run.
#include "tmux/commands.hpp"

#include <gtest/gtest.h>

namespace tmux::commands {
namespace {

// The argument lists are built while the table is initialised and compared as plain data, so this
// test runs no tmux.
struct Case {
  const char* what;
  Args got;
  Args want;
};

TEST(Commands, ArgumentLists) {
  // Session commands name the session as "=NAME", pane commands (set-option too) as "=NAME:":
  // both match the full name only, never a prefix of a longer one or a pattern.
  const Case cases[] = {
      {"list", ListSessions(), {"tmux", "-u", "list-sessions", "-F", "#{session_name}"}},
      {"has", HasSession("tmb-a"), {"tmux", "-u", "has-session", "-t", "=tmb-a"}},
      {"new, no command",
       NewSession("tmb-a", ""),
       {"tmux", "-u", "new-session", "-d", "-s", "tmb-a", "-e", "COLORTERM=truecolor"}},
      {"new with a command",
       NewSession("tmb-a", "htop"),
       {"tmux", "-u", "new-session", "-d", "-s", "tmb-a", "-e", "COLORTERM=truecolor", "sh", "-c",
        "htop; exec $SHELL"}},
      {"command passed as is, one argument",
       NewSession("tmb-a b", "echo 'x y' && ls \"$HOME\""),
       {"tmux", "-u", "new-session", "-d", "-s", "tmb-a b", "-e", "COLORTERM=truecolor", "sh", "-c",
        "echo 'x y' && ls \"$HOME\"; exec $SHELL"}},
      {"status off",
       HideStatus("tmb-a"),
       {"tmux", "-u", "set-option", "-t", "=tmb-a:", "status", "off"}},
      {"titles",
       ShowTitles("tmb-a"),
       {"tmux", "-u", "set-option", "-t", "=tmb-a:", "set-titles", "on", ";", "set-option", "-t",
        "=tmb-a:", "set-titles-string", "#{?#{==:#{pane_title},#{host}},,#{pane_title}}"}},
      {"kill", KillSession("tmb-a"), {"tmux", "-u", "kill-session", "-t", "=tmb-a"}},
      {"kill, pattern characters literal",
       KillSession("tmb-*"),
       {"tmux", "-u", "kill-session", "-t", "=tmb-*"}},
      {"kill, empty bare name", KillSession("tmb-"), {"tmux", "-u", "kill-session", "-t", "=tmb-"}},
      {"resize",
       ResizePane("tmb-a", 80, 24),
       {"tmux", "-u", "resize-pane", "-t", "=tmb-a:", "-x", "80", "-y", "24"}},
      {"resize, numbers in full",
       ResizePane("tmb-a", 65616, 10000000000),
       {"tmux", "-u", "resize-pane", "-t", "=tmb-a:", "-x", "65616", "-y", "10000000000"}},
      {"capture",
       CapturePane("tmb-a"),
       {"tmux", "-u", "capture-pane", "-t", "=tmb-a:", "-p", "-e", "-J"}},
      {"scrollback",
       CaptureScrollback("tmb-a", 50000),
       {"tmux", "-u", "capture-pane", "-t", "=tmb-a:", "-p", "-e", "-J", "-S", "-50000", "-E",
        "-1"}},
      {"history size",
       HistorySize("tmb-a"),
       {"tmux", "-u", "display-message", "-p", "-t", "=tmb-a:", "#{history_size}"}},
      {"attach",
       AttachSession("tmb-a"),
       {"tmux", "-u", "-T", "RGB,256", "attach-session", "-t", "=tmb-a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace tmux::commands
