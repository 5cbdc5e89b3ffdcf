// The argument list of every tmux command the bridge runs, exactly as run ("tmux" first). Pure:
// nothing here starts a process.
//
// A session argument is tmux's own name of the session ("tmb-" plus the bare name). tmux resolves
// "-t NAME" by exact name, then by unique prefix, then as a pattern, so "tmb-a" would reach
// "tmb-abc" and "tmb-*" every session; the targets built here carry "=", which matches the full
// name only. That holds only for names CheckTarget accepts: ':' or '.' would split the target
// into window and pane parts, and an argument ending in ';' would end the command there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmux::commands {

using Args = std::vector<std::string>;

// The terminal features every attached client is given (tmux -T): 24-bit and 256 colours. The
// page's terminal draws both, whatever terminal type the bridge itself was started on.
inline constexpr const char* ClientFeatures = "RGB,256";

// The environment entry of every session the bridge creates, so that programs in it use 24-bit
// colour.
inline constexpr const char* ColorTerm = "COLORTERM=truecolor";

// "=NAME": the session called exactly NAME, for commands that take a session (has-session,
// kill-session, attach-session).
std::string ExactSession(std::string_view session);

// "=NAME:": the active pane of the current window of the session called exactly NAME, for
// commands that take a pane (resize-pane, capture-pane, set-option), where "=NAME" alone is read
// as a pane or window name and fails.
std::string ExactPane(std::string_view session);

// tmux list-sessions -F #{session_name}: one session name per line.
Args ListSessions();

// tmux has-session -t =SESSION: exit status 0 when the session exists.
Args HasSession(std::string_view session);

// tmux new-session -d -s SESSION -e COLORTERM=truecolor, detached; with a command, sh -c "COMMAND;
// exec $SHELL" is run in it so that a shell stays once the command ends. -s takes a name, not a
// target.
Args NewSession(std::string_view session, std::string_view command);

// tmux set-option -t =SESSION: status off: hides the session's status line.
Args HideStatus(std::string_view session);

// Titles set by the session's programs (OSC 0 and 2) go on to its clients: the page names the
// tab after them. A session option of the bridge's own sessions, like HideStatus.
Args ShowTitles(std::string_view session);
// tmux kill-session -t =SESSION.
Args KillSession(std::string_view session);

// tmux resize-pane -t =SESSION: -x COLS -y ROWS.
Args ResizePane(std::string_view session, int64_t cols, int64_t rows);

// tmux capture-pane -t =SESSION: -p -e -J: the visible screen with its escape sequences.
Args CapturePane(std::string_view session);

// tmux capture-pane -t =SESSION: -p -e -J -S -LINES -E -1: up to LINES lines of scrollback above
// the visible screen.
Args CaptureScrollback(std::string_view session, int64_t lines);

// tmux display-message -p -t =SESSION: #{history_size}: how many lines of history there are.
Args HistorySize(std::string_view session);

// tmux refresh-client -t TTY: the client on that terminal redraws its whole screen.
Args RefreshClient(std::string_view tty);

// tmux -T RGB,256 attach-session -t =SESSION: a client for the session on the calling terminal.
Args AttachSession(std::string_view session);

}  // namespace tmux::commands
