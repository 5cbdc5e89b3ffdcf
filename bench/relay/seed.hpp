// The relay's accounts for the benchmark, written with the relay's own store library into a
// fresh data folder before the relay starts: a machine (with its token) for every fake bridge and
// for the real one. The idle machines belong to a user of their own, so that the pages of the
// other user (who owns the streaming ones) are not sent a list of thousands of machines.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace relaybench {

struct Accounts {
  std::string user;  // signs in; owns "flood" and "tmux-box"
  std::string password;
  std::vector<std::string> idleTokens;  // machines "idle-1" ... "idle-N", of the user "fleet"
  std::string floodToken;               // machine "flood": the fake bridge that streams
  std::string tmuxToken;                // machine "tmux-box": the real bridge
};

inline constexpr std::string_view kFloodMachine = "flood";
inline constexpr std::string_view kTmuxMachine = "tmux-box";

// Each machine is a transaction of its own, as `vellicor-relay machine add` makes it.
errs::Result<Accounts> Seed(const std::string& dataDir, int idleMachines);

}  // namespace relaybench
