// Writing the user unit with systemd's quoting rules.
#include "service/unit.hpp"

#include <algorithm>
#include <vector>

namespace service {
namespace {

// A line break inside a value would end its directive and start another line of the unit. The cast
// matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative there, and so
// pass for control characters.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// One double-quoted word: backslash and quote escaped (systemd undoes C escapes inside quotes),
// "%" doubled against specifier expansion and, where the directive expands variables, "$" too.
std::string quoted(std::string_view value, bool expandsVariables) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    // With `expandsVariables` set, a$b becomes "a$$b", as ExecStart needs. Environment= does not
    // expand variables and would keep both signs, so its caller passes false.
    if (c == '$' && expandsVariables) out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

errs::Result<std::string> UnitText(const UnitSettings& s) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"program path", s.binary},
      {"server URL", s.serverURL},
      {"token file path", s.tokenFile},
      {"PATH", s.path},
  };
  for (const auto& [what, value] : values) {
    if (hasControl(value)) {
      return errs::Error::New("the " + std::string(what) +
                              " holds a control character and cannot go into a unit file");
    }
  }
  if (!s.binary.starts_with('/')) return errs::Error::New("the program path is not absolute");
  if (!s.tokenFile.starts_with('/')) return errs::Error::New("the token file path is not absolute");

  std::string exec;
  // Each argument is quoted by itself, so a space in a path does not split it, and an empty server
  // URL still holds its place as "".
  for (std::string_view arg : {std::string_view(s.binary), std::string_view("-server"),
                               std::string_view(s.serverURL), std::string_view("-token-file"),
                               std::string_view(s.tokenFile), std::string_view("connect")}) {
    if (!exec.empty()) exec += ' ';
    exec += quoted(arg, true);
  }

  // No ordering on the network: a user manager has no network-online target, and the bridge
  // dials again every few seconds until the relay answers.
  return "# Written by vellicor install-service; run it again to change, uninstall-service to "
         "remove.\n"
         "[Unit]\n"
         "Description=vellicor bridge: this machine's tmux sessions through the relay\n"
         "Documentation=man:vellicor(1)\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "Environment=" +
         quoted("PATH=" + s.path, false) +
         "\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// For "/usr/bin:.:/bin:/usr/bin" and "/opt/t/tmux" the result is "/opt/t:/usr/bin:/bin". The views
// in `dirs` point into the caller's strings and are copied only when `out` is built.
std::string ServicePath(std::string_view currentPath, std::string_view tmuxPath) {
  std::vector<std::string_view> dirs;
  auto add = [&](std::string_view dir, bool front) {
    // The first mention of a folder wins, so a tmux folder that is already listed keeps its place
    // instead of moving to the front.
    if (!dir.starts_with('/') || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
    dirs.insert(front ? dirs.begin() : dirs.end(), dir);
  };
  while (true) {
    std::size_t colon = currentPath.find(':');
    // Without a colon, substr takes all that is left, so the last entry is added before the loop
    // ends. Empty entries, as from "::" or an empty PATH, fail the test for a leading slash.
    add(currentPath.substr(0, colon), false);
    if (colon == std::string_view::npos) break;
    currentPath.remove_prefix(colon + 1);
  }
  std::size_t slash = tmuxPath.rfind('/');
  // "/tmux" gives "/" rather than an empty name, and a bare "tmux" adds nothing.
  if (slash != std::string_view::npos) add(tmuxPath.substr(0, slash == 0 ? 1 : slash), true);

  std::string out;
  for (std::string_view dir : dirs) {
    if (!out.empty()) out += ':';
    out += dir;
  }
  return out;
}

}  // namespace service
