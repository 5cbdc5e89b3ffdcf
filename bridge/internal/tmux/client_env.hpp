// The environment of an attached tmux client: the bridge's own, changed only where the client
// could not otherwise draw.
//
// TERM: a client on a terminal type without the basic capabilities (TERM unset, empty or "dumb",
// as under a service manager) fails with "open terminal failed: terminal does not support
// clear", so it gets xterm-256color there; any other value is kept.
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

// The terminal type given to a client when the bridge's own cannot draw.
inline constexpr std::string_view FallbackTerm = "xterm-256color";

// env (NAME=VALUE entries, as in environ) with TERM set to FallbackTerm when it is missing,
// empty or "dumb"; otherwise env unchanged.
std::vector<std::string> ClientEnvironment(std::span<const std::string> env);

// A copy of the bridge's environment.
std::vector<std::string> CurrentEnvironment();

}  // namespace tmux
