// The argument list of every tmux command the bridge runs, exactly as run ("tmux" first). Pure:
// nothing here starts a process. A session argument is tmux's own name ("tmb-" plus the bare
// name); a target is what the caller passes to -t.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmux::commands {

using Args = std::vector<std::string>;

// tmux list-sessions -F #{session_name}: one session name per line.
Args ListSessions();

// tmux has-session -t SESSION: exit status 0 when the session exists.
Args HasSession(std::string_view session);

// tmux new-session -d -s SESSION, detached; with a command, sh -c "COMMAND; exec $SHELL" is run
// in it so that a shell stays once the command ends.
Args NewSession(std::string_view session, std::string_view command);

// tmux set-option -t SESSION status off: hides the status line.
Args HideStatus(std::string_view session);

// tmux kill-session -t SESSION.
Args KillSession(std::string_view session);

// tmux resize-pane -t TARGET -x COLS -y ROWS.
Args ResizePane(std::string_view target, int cols, int rows);

// tmux capture-pane -t TARGET -p -e -J: the visible screen with its escape sequences.
Args CapturePane(std::string_view target);

// tmux capture-pane -t TARGET -p -e -J -S -LINES -E -1: up to LINES lines of scrollback above
// the visible screen.
Args CaptureScrollback(std::string_view target, int lines);

// tmux attach-session -t TARGET: a client for the session on the calling terminal.
Args AttachSession(std::string_view target);

}  // namespace tmux::commands
