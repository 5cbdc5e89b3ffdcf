#include "relay/replay_text.hpp"

#include <algorithm>

namespace relay {
namespace {

void appendLines(std::string& out, std::string_view capture) {
  size_t at = 0;
  while (at < capture.size()) {
    size_t nl = capture.find('\n', at);
    if (nl == std::string_view::npos) {
      out.append(capture.substr(at));
      return;
    }
    out.append(capture.substr(at, nl - at));
    out.append("\r\n");
    at = nl + 1;
  }
}

constexpr std::string_view fullReset =
    "\x1b"
    "c";

}  // namespace

std::string ReplayHistory(std::string_view capture, int64_t rows) {
  std::string out;
  if (capture.empty()) return out;
  const auto pad = static_cast<size_t>(std::max<int64_t>(rows - 1, 0));
  out.reserve(fullReset.size() + capture.size() + capture.size() / 16 + 2 * pad + 2);
  out.append(fullReset);
  appendLines(out, capture);
  // A capture always ends with a line feed; one without is ended here.
  if (!out.ends_with("\r\n")) out.append("\r\n");
  for (size_t i = 0; i < pad; ++i) out.append("\r\n");
  return out;
}

std::string ReplayScreen(std::string_view capture, bool first) {
  if (capture.ends_with('\n')) capture.remove_suffix(1);
  // Home and erase below: nothing the screen replaces goes to the history.
  std::string out = first ? std::string(fullReset) : std::string();
  out += "\x1b[H\x1b[J";
  out.reserve(out.size() + capture.size() + capture.size() / 16);
  appendLines(out, capture);
  return out;
}

int64_t CapturedRows(std::string_view capture) {
  auto n = static_cast<int64_t>(std::count(capture.begin(), capture.end(), '\n'));
  if (!capture.empty() && !capture.ends_with('\n')) ++n;
  return n;
}

}  // namespace relay
