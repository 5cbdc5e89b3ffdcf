// The environment of an attached tmux client.
#include "tmux/client_env.hpp"

#include <algorithm>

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
  // The first entry is the one getenv, and so tmux, sees.
  auto term = std::find_if(out.begin(), out.end(), isTerm);
  if (term != out.end()) {
    std::string_view value = std::string_view(*term).substr(TermPrefix.size());
    if (!value.empty() && value != "dumb") return out;
  }
  std::erase_if(out, isTerm);
  out.push_back(std::string(TermPrefix) + std::string(FallbackTerm));
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tmux
