// The environment of an attached tmux client: the bridge's own, with TERM=xterm-256color.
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
// at the end; everything else unchanged and in order.
std::vector<std::string> ClientEnvironment(std::span<const std::string> env);

// A copy of the bridge's environment.
std::vector<std::string> CurrentEnvironment();

}  // namespace tmux
