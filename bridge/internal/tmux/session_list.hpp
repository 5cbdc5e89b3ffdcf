// Reading the bridge's sessions out of tmux's list of session names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tmux {

// tmux sessions whose names begin with this prefix belong to the bridge.
inline constexpr std::string_view SessionPrefix = "tmb-";

// A line this long or longer (line feed not counted) ends the listing: it and every line after
// it are ignored.
inline constexpr size_t MaxSessionLine = 65536;

// The bare names of the sessions named "tmb-..." in the output of list-sessions -F
// #{session_name}, in tmux's order, with the prefix stripped once. Lines end at a line feed, a
// carriage return before it is dropped, and a last line without one still counts. nullopt when no
// line names a bridge session.
std::optional<std::vector<std::string>> ParseSessionList(std::string_view output);

}  // namespace tmux
