// Running the real bridge program for fault tests.
#include "bridge_run.hpp"

#include <cstdlib>
#include <fstream>

// Prepares the environment and command line for a bridge run as a child process, and reads its
// state from outside through captured stderr and /proc. BridgeEnv filters a copy of this process's
// environment through WithEnv, and a test can change that copy further before StartBridge hands it
// to Child. CountLog relies on LogText to tell log lines from other output.
extern char** environ;

namespace faults {

const std::string& BridgeBinary() {
  static const std::string path = VELLICOR_BINARY;
  return path;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view name,
                                 std::optional<std::string> value) {
  // The "=" ties the match to the whole name, so removing TMUX leaves TMUX_TMPDIR in place.
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value) env.push_back(prefix + *value);
  return env;
}

std::vector<std::string> BridgeEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const char* name : {"TMUX", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    env = WithEnv(std::move(env), name, std::nullopt);
  }
  return env;
}

std::unique_ptr<Child> StartBridge(const std::string& url, const std::string& token,
                                   const std::vector<std::string>& env) {
  return std::make_unique<Child>(
      std::vector<std::string>{BridgeBinary(), "-server", url, "connect", token}, env);
}

std::optional<std::string> LogText(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' in the shape takes any digit and other characters must match exactly, so a line with
    // '-' at index 4 is rejected.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return std::string(line.substr(shape.size()));
}

std::size_t CountLog(const Child& child, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : child.Lines(Stream::Err)) {
    auto text = LogText(l.text);
    n += text && text->starts_with(prefix);
  }
  return n;
}

std::optional<long> ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      if (in >> kib) return kib;
      return std::nullopt;
    }
    // Drops the rest of this line, so the next word read is a key and not a value.
    in.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace faults
