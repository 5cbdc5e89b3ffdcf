// The tmux Manager: the check that tmux exists, session names, and the listing of the bridge's
// sessions. Every operation runs a fresh tmux process; nothing is remembered between calls.
#include "tmux/manager.hpp"

#include "tmux/commands.hpp"
#include "tmux/look_path.hpp"
#include "tmux/process.hpp"
#include "tmux/session_list.hpp"

namespace tmux {

errs::Result<Manager> NewManager() {
  // Only a check: the path found is not kept, every command looks tmux up again when it starts.
  auto path = LookPath("tmux");
  if (!path) return errs::Error::Wrap("tmux not found", path.error());
  return Manager{};
}

std::string Manager::GetWindowTarget(std::string_view name) const {
  std::string target(SessionPrefix);
  target += name;
  return target;
}

std::optional<std::vector<protocol::SessionInfo>> Manager::ListSessions() const {
  auto out = Output(commands::ListSessions());
  // No server running (or no tmux at all) reads as an empty list, not as "no list".
  if (!out) return std::vector<protocol::SessionInfo>{};
  return ParseSessionList(*out);
}

}  // namespace tmux
