// Parsing of tmux's session list.
#include "tmux/session_list.hpp"

namespace tmux {

std::optional<std::vector<std::string>> ParseSessionList(std::string_view output) {
  std::optional<std::vector<std::string>> names;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    // The length limit counts the carriage return too: it is part of the line as read.
    if (line.size() >= MaxSessionLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(SessionPrefix)) continue;

    line.remove_prefix(SessionPrefix.size());
    if (!names) names.emplace();
    names->emplace_back(line);
  }
  return names;
}

}  // namespace tmux
