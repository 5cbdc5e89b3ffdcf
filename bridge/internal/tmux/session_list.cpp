// Parsing of tmux's session list.
#include "tmux/session_list.hpp"

#include <string>
#include <utility>

#include "tmux/manager.hpp"

namespace tmux {
namespace {

// Every bridge session is reported with window "0".
constexpr std::string_view WindowIndex = "0";

}  // namespace

std::optional<std::vector<protocol::SessionInfo>> ParseSessionList(std::string_view output) {
  std::optional<std::vector<protocol::SessionInfo>> sessions;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    // The length limit counts the carriage return too: it is part of the line as read.
    if (line.size() >= MaxSessionLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(SessionPrefix)) continue;

    line.remove_prefix(SessionPrefix.size());
    protocol::SessionInfo info;
    info.Name = std::string(line);
    // Assigned as a whole string: GCC 12 at -O2 gives a false -Wrestrict warning when a literal
    // is copied into a member here.
    info.Window = std::string(WindowIndex);
    if (!sessions) sessions.emplace();
    sessions->push_back(std::move(info));
  }
  return sessions;
}

}  // namespace tmux
