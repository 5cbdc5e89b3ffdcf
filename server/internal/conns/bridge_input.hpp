// What the relay accepts of a bridge's hello and session lists, apart from the socket so that it
// can be tested and fuzzed alone: bounded fields and counts, and only session names a page can
// show as they are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "protocol/messages.hpp"

namespace conns {

inline constexpr std::size_t kMaxHelloText = 256;    // hostname, os, version
inline constexpr std::size_t kMaxSessions = 10'000;  // in a hello or a session list
inline constexpr std::size_t kMaxSessionName = 1024;

// A list over kMaxSessions, or a name empty or over kMaxSessionName bytes, is an error.
errs::Error CheckSessions(const std::optional<std::vector<protocol::SessionInfo>>& sessions);

// The hello's text fields at most kMaxHelloText bytes each, and its sessions as above.
errs::Error CheckHello(const protocol::BridgeHelloPayload& hello);

// Removes the sessions whose names tmux::CheckListedName refuses (a line feed, a bidirectional
// control...); how many went, and the reason for the first of them.
struct Dropped {
  std::size_t count = 0;
  std::string first;
};
Dropped DropUnshownNames(std::optional<std::vector<protocol::SessionInfo>>& sessions);

}  // namespace conns
