// Argument lists of the tmux commands.
#include "tmux/commands.hpp"

namespace tmux::commands {

Args ListSessions() {
  return {"tmux", "list-sessions", "-F", "#{session_name}"};
}

Args HasSession(std::string_view session) {
  return {"tmux", "has-session", "-t", std::string(session)};
}

Args NewSession(std::string_view session, std::string_view command) {
  Args args{"tmux", "new-session", "-d", "-s", std::string(session)};
  if (!command.empty()) {
    // One argument for sh, exactly as given; exec $SHELL keeps the session open afterwards.
    std::string script(command);
    script += "; exec $SHELL";
    args.insert(args.end(), {"sh", "-c", std::move(script)});
  }
  return args;
}

Args HideStatus(std::string_view session) {
  return {"tmux", "set-option", "-t", std::string(session), "status", "off"};
}

Args KillSession(std::string_view session) {
  return {"tmux", "kill-session", "-t", std::string(session)};
}

Args ResizePane(std::string_view target, int cols, int rows) {
  return {"tmux", "resize-pane",        "-t", std::string(target),
          "-x",   std::to_string(cols), "-y", std::to_string(rows)};
}

Args CapturePane(std::string_view target) {
  return {"tmux", "capture-pane", "-t", std::string(target), "-p", "-e", "-J"};
}

Args CaptureScrollback(std::string_view target, int lines) {
  return {"tmux", "capture-pane", "-t", std::string(target),         "-p",
          "-e",   "-J",           "-S", "-" + std::to_string(lines), "-E",
          "-1"};
}

Args AttachSession(std::string_view target) {
  return {"tmux", "attach-session", "-t", std::string(target)};
}

}  // namespace tmux::commands
