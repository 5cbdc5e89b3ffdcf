#include "conns/bridge_input.hpp"

#include "sessions/session_name.hpp"

namespace conns {

errs::Error CheckSessions(const std::optional<std::vector<protocol::SessionInfo>>& sessions) {
  if (!sessions) return {};
  if (sessions->size() > kMaxSessions) return errs::Error::New("too many sessions");
  for (const auto& s : *sessions) {
    if (s.Name.empty() || s.Name.size() > kMaxSessionName) {
      return errs::Error::New("a session name is empty or too long");
    }
  }
  return {};
}

errs::Error CheckHello(const protocol::BridgeHelloPayload& hello) {
  if (hello.Hostname.size() > kMaxHelloText || hello.OS.size() > kMaxHelloText ||
      hello.Version.size() > kMaxHelloText) {
    return errs::Error::New("a field is too long");
  }
  return CheckSessions(hello.Sessions);
}

Dropped DropUnshownNames(std::optional<std::vector<protocol::SessionInfo>>& sessions) {
  Dropped out;
  if (!sessions) return out;
  std::erase_if(*sessions, [&](const protocol::SessionInfo& s) {
    auto err = tmux::CheckListedName(s.Name);
    if (err && out.count++ == 0) out.first = err.Text();
    return static_cast<bool>(err);
  });
  return out;
}

}  // namespace conns
