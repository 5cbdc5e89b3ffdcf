// The machine's tmux server as the bridge sees it: finding tmux, listing the bridge's sessions,
// and creating, closing, resizing and capturing them. Every operation runs fresh tmux processes
// and waits for each (up to its time limit, see process.hpp); nothing is remembered between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tmux {

class Manager {
 public:
  // "tmb-" followed by the bare session name: the target the pane operations and AttachPTY take.
  std::string GetWindowTarget(std::string_view name) const;

  // The bare names of the bridge's sessions in tmux's order: an empty list when tmux fails, no
  // list (nullopt) when tmux answers but none of its sessions is the bridge's.
  std::optional<std::vector<std::string>> ListSessions() const;

  // Like ListSessions, for watching the list: no server running is still an empty list, but a
  // tmux that could not tell (it timed out, was killed or did not start) fails instead, so that a
  // stuck tmux never reads as every session gone.
  errs::Result<std::optional<std::vector<std::string>>> WatchSessions(
      std::chrono::milliseconds limit) const;

  // True when tmux answers that there is no session "tmb-" + name (or no server at all); false
  // when there is, and when tmux could not be asked (a name it would misread, no tmux), so that
  // what the caller does next fails with its own error.
  bool KnownGone(std::string_view name) const;

  // Makes the detached session "tmb-" + name unless it exists, running sh -c "COMMAND; exec
  // $SHELL" in it when command is not empty, and hides its status line. Fails without running
  // tmux for a name tmux would rewrite (see CheckNewSessionName), or with the new-session
  // command's failure ("exit status 1").
  errs::Error CreateWindow(std::string_view name, std::string_view command) const;

  // Kills the session "tmb-" + name; "exit status 1" when there is none.
  errs::Error CloseWindow(std::string_view name) const;

  // Resizes the active pane of the session named by target to cols by rows.
  errs::Error ResizePane(std::string_view target, int64_t cols, int64_t rows) const;

  // The visible screen of the session named by target, escape sequences kept and wrapped lines
  // joined. Fails with "failed to capture pane: ...", e.g. "...: exit status 1".
  errs::Result<std::string> CapturePane(std::string_view target) const;
  // Makes the client on the bridge's own terminal tty (a /dev/pts/N path) redraw its screen.
  errs::Error RefreshClient(std::string_view tty) const;

  // Up to lines lines of the history above the visible screen, like CapturePane; empty when the
  // capture fails.
  std::string CaptureScrollback(std::string_view target, int64_t lines) const;
};

// Fails with "tmux not found: ..." when no tmux is on the search path.
errs::Result<Manager> NewManager();

}  // namespace tmux
