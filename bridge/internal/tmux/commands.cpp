// Argument lists of the tmux commands. Every command carries -u: tmux otherwise writes each
// character outside ASCII as "_" (session names in a listing, the screen of an attached client)
// whenever the bridge runs without a UTF-8 locale, as under a service manager.
#include "tmux/commands.hpp"

namespace tmux::commands {

std::string ExactSession(std::string_view session) {
  std::string target = "=";
  target += session;
  return target;
}

std::string ExactPane(std::string_view session) {
  std::string target = ExactSession(session);
  target += ':';
  return target;
}

Args ListSessions() {
  return {"tmux", "-u", "list-sessions", "-F", "#{session_name}"};
}

Args HasSession(std::string_view session) {
  return {"tmux", "-u", "has-session", "-t", ExactSession(session)};
}

Args NewSession(std::string_view session, std::string_view command) {
  // COLORTERM tells programs in the session that the clients draw 24-bit colour (see
  // AttachSession); tmux sets it in the session's environment only (3.2 and later).
  Args args{"tmux", "-u", "new-session", "-d", "-s", std::string(session), "-e", ColorTerm};
  if (!command.empty()) {
    // One argument for sh, exactly as given; exec $SHELL keeps the session open afterwards.
    std::string script(command);
    script += "; exec $SHELL";
    args.insert(args.end(), {"sh", "-c", std::move(script)});
  }
  return args;
}

Args HideStatus(std::string_view session) {
  // set-option reads its target as a pane's ("=NAME" alone fails there).
  return {"tmux", "-u", "set-option", "-t", ExactPane(session), "status", "off"};
}

Args ShowTitles(std::string_view session) {
  // Two commands in one run: the program's own title is the title the client is given, and none
  // while the pane has tmux's default title, the host's name.
  return {"tmux",
          "-u",
          "set-option",
          "-t",
          ExactPane(session),
          "set-titles",
          "on",
          ";",
          "set-option",
          "-t",
          ExactPane(session),
          "set-titles-string",
          "#{?#{==:#{pane_title},#{host}},,#{pane_title}}"};
}

Args KillSession(std::string_view session) {
  return {"tmux", "-u", "kill-session", "-t", ExactSession(session)};
}

Args ResizePane(std::string_view session, int64_t cols, int64_t rows) {
  return {"tmux",
          "-u",
          "resize-pane",
          "-t",
          ExactPane(session),
          "-x",
          std::to_string(cols),
          "-y",
          std::to_string(rows)};
}

Args RefreshClient(std::string_view tty) {
  return {"tmux", "-u", "refresh-client", "-t", std::string(tty)};
}

Args CapturePane(std::string_view session) {
  return {"tmux", "-u", "capture-pane", "-t", ExactPane(session), "-p", "-e", "-J"};
}

Args CaptureScrollback(std::string_view session, int64_t lines) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "-" + std::string.
  std::string start = "-";
  start += std::to_string(lines);
  return {"tmux", "-u",  "capture-pane", "-t", ExactPane(session), "-p", "-e", "-J",
          "-S",   start, "-E",           "-1"};
}

Args HistorySize(std::string_view session) {
  return {"tmux", "-u", "display-message", "-p", "-t", ExactPane(session), "#{history_size}"};
}

Args AttachSession(std::string_view session) {
  // -T: the client's terminal features, for this client only. tmux otherwise takes them from
  // TERM alone and reduces 24-bit colour to the 256-colour palette, or to 8 colours for xterm.
  return {"tmux", "-u", "-T", ClientFeatures, "attach-session", "-t", ExactSession(session)};
}

}  // namespace tmux::commands
