// The machine's tmux server as the bridge sees it: finding tmux and listing the bridge's sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "protocol/messages.hpp"

namespace tmux {

// tmux sessions whose names begin with this prefix belong to the bridge.
inline constexpr std::string_view SessionPrefix = "tmb-";

class Manager {
 public:
  // "tmb-" followed by the bare session name.
  std::string GetWindowTarget(std::string_view name) const;

  // The bridge's sessions in tmux's order: an empty list when tmux fails, no list (nullopt, sent
  // as null) when tmux answers but none of its sessions is the bridge's.
  std::optional<std::vector<protocol::SessionInfo>> ListSessions() const;
};

// Fails with "tmux not found: ..." when no tmux is on the search path.
errs::Result<Manager> NewManager();

}  // namespace tmux
