// Setting up the private tmux server and the scripts its sessions run.
#include "stage.hpp"

#include <charconv>
#include <fstream>

namespace bench {
namespace {

// The program of a throughput session. The line is shorter than the terminal is wide, so every
// line is drawn as it is; the markers appear nowhere else on the screen.
constexpr std::string_view kGeneratorScript = R"(#!/bin/sh
# Throughput source: one keystroke starts it; then $1 bytes of lines, then the end marker.
stty -echo -icanon min 1 time 0
head -c 1 >/dev/null
yes 'stream benchmark line: the quick brown fox jumps over the lazy dog 0123456789' | head -c "$1"
# Built from pieces, so the whole marker shows in no command line.
printf '\n=#=VB-%s=#=\n' 'END-1'
while :; do sleep 0.25; printf '\r=#=VB-%s=#=' 'END-2'; done
)";

// The program of a paced session: a line now and then, as a log being followed shows them.
constexpr std::string_view kPacedScript = R"(#!/bin/sh
# Paced source: one keystroke starts it; then $1 lines, about 5 ms apart, then the end marker.
stty -echo -icanon min 1 time 0
head -c 1 >/dev/null
i=0
while [ "$i" -lt "$1" ]; do
  printf 'paced benchmark line %d: the quick brown fox jumps over the lazy dog\n' "$i"
  sleep 0.005
  i=$((i + 1))
done
printf '\n=#=VB-%s=#=\n' 'END-1'
while :; do sleep 0.25; printf '\r=#=VB-%s=#=' 'END-2'; done
)";

errs::Error writeScript(const std::string& path, std::string_view text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return errs::Error::New("cannot write " + path);
  return {};
}

}  // namespace

errs::Error Stage::Open() {
  if (auto err = tmux_.StartServer()) return errs::Error::Wrap("starting tmux", err);
  if (auto err = tmux_.Tmux({"set-option", "-g", "status", "off"})) {
    return errs::Error::Wrap("setting tmux options", err);
  }
  // Something for display-message to name, and no "tmb-" session for the bridge to list.
  if (auto err = tmux_.Tmux({"new-session", "-d", "-s", "bench-keeper", IdleCommand()})) {
    return errs::Error::Wrap("starting the keeper session", err);
  }
  generator_ = Dir() + "/generate.sh";
  paced_ = Dir() + "/paced.sh";
  if (auto err = writeScript(generator_, kGeneratorScript)) return err;
  return writeScript(paced_, kPacedScript);
}

errs::Error Stage::NewSession(const std::string& name, const std::string& command) const {
  return tmux_.Tmux({"new-session", "-d", "-s", "tmb-" + name, "-x", "120", "-y", "30", command});
}

void Stage::KillSession(const std::string& name) const {
  (void)tmux_.Tmux({"kill-session", "-t", "=tmb-" + name});
}

std::optional<pid_t> Stage::ServerPid() const {
  auto out = tmux_.TmuxOutput({"display-message", "-p", "-t", "bench-keeper", "#{pid}"});
  if (!out) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(out->data(), out->data() + out->size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

std::string Stage::GeneratorCommand(std::uint64_t bytes) const {
  return "sh " + generator_ + " " + std::to_string(bytes);
}

std::string Stage::PacedCommand(int lines) const {
  return "sh " + paced_ + " " + std::to_string(lines);
}

std::string Stage::EchoCommand() const {
  return "stty raw -echo; exec cat";
}

std::string Stage::IdleCommand() const {
  return "exec sleep 1000000";
}

}  // namespace bench
