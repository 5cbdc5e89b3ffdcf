// The environment of an attached tmux client.
#include "tmux/client_env.hpp"

extern char** environ;

namespace tmux {
namespace {

constexpr std::string_view TermPrefix = "TERM=";

bool isTerm(const std::string& entry) {
  return entry.starts_with(TermPrefix);
}

}  // namespace

std::vector<std::string> ClientEnvironment(std::span<const std::string> env) {
  std::vector<std::string> out(env.begin(), env.end());
  // Every TERM goes, so that no other value is the first one getenv, and so tmux, sees.
  std::erase_if(out, isTerm);
  out.push_back(std::string(TermPrefix) + std::string(ClientTerm));
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tmux
