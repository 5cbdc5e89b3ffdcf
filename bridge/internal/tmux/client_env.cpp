// The environment of an attached tmux client.
#include "tmux/client_env.hpp"

#include "tmux/terminfo_dir.hpp"

extern char** environ;

namespace tmux {
namespace {

constexpr std::string_view TermPrefix = "TERM=";
constexpr std::string_view TerminfoPrefix = "TERMINFO=";

bool isTerm(const std::string& entry) {
  return entry.starts_with(TermPrefix);
}

bool isTerminfo(const std::string& entry) {
  return entry.starts_with(TerminfoPrefix);
}

}  // namespace

std::vector<std::string> ClientEnvironment(std::span<const std::string> env,
                                           std::string_view terminfoDir) {
  std::vector<std::string> out(env.begin(), env.end());
  // Every TERM goes, so that no other value is the first one getenv, and so tmux, sees.
  std::erase_if(out, isTerm);
  if (terminfoDir.empty()) {
    out.push_back(std::string(TermPrefix) + std::string(ClientTerm));
    return out;
  }
  std::erase_if(out, isTerminfo);
  out.push_back(std::string(TerminfoPrefix) + std::string(terminfoDir));
  out.push_back(std::string(TermPrefix) + std::string(PageTerm));
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tmux
