// The environment of an attached tmux client: the bridge's own, with TERM=xterm-256color, or
// TERM=vellicor and TERMINFO naming the bridge's own description of it where that is installed.
//
// vellicor is xterm-256color without the alternate screen (bridge/terminfo): tmux reads the
// client's terminal description in the client (3.3), so only this client draws in the page's
// normal buffer, where lines that scroll off become the page's history; the user's tmux server
// options and other clients are untouched. Without the description (a bridge copied alone) the
// client is xterm-256color as before, and the page then has no history of its own.
//
// TERM: the client draws for the page's terminal, never for the one the bridge was started on,
// so its type is always xterm-256color. The bridge's own TERM would be wrong there: unset, empty
// or "dumb" (as under a service manager) the client fails with "open terminal failed: terminal
// does not support clear"; "xterm" (usual over ssh) makes tmux reduce colours to 8. The client
// is told of 24-bit colour separately (tmux -T, see commands::AttachSession).
//
// TMUX is kept as it is. tmux takes the server's socket from it (its first field), exactly as for
// every other tmux command the bridge runs, so the client reaches the same server as they do.
// Its refusal to nest ("sessions should be nested with care") only applies to a client whose
// terminal is one of the server's own panes, which a newly opened pseudo-terminal never is.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmux {

// The terminal type of every attached client.
inline constexpr std::string_view ClientTerm = "xterm-256color";

// env (NAME=VALUE entries, as in environ) with every TERM entry replaced by one TERM=ClientTerm
// at the end; everything else unchanged and in order. With a terminfoDir (see terminfo_dir.hpp)
// the end is TERMINFO=terminfoDir and TERM=PageTerm instead, every other TERMINFO gone too.
std::vector<std::string> ClientEnvironment(std::span<const std::string> env,
                                           std::string_view terminfoDir = {});

// A copy of the bridge's environment.
std::vector<std::string> CurrentEnvironment();

}  // namespace tmux
