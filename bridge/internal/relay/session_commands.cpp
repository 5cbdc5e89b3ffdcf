// Creating, closing and listing sessions, and keystrokes and sizes for attached terminals.
#include "relay/session_commands.hpp"

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/typing.hpp"

namespace relay {
namespace {

// Every bridge session is a tmux session with one window, reported as window "0".
constexpr std::string_view windowIndex = "0";

std::optional<std::vector<protocol::SessionInfo>> sessionInfos(
    std::optional<std::vector<std::string>> names) {
  if (!names) return std::nullopt;
  std::vector<protocol::SessionInfo> sessions;
  sessions.reserve(names->size());
  for (auto& name : *names) {
    sessions.push_back(protocol::SessionInfo{std::move(name), std::string(windowIndex)});
  }
  return sessions;
}

}  // namespace

std::string SessionListMessage(std::optional<std::vector<std::string>> names) {
  protocol::SessionListPayload list;
  list.Sessions = sessionInfos(std::move(names));
  return protocol::Encode(protocol::NewMessage(protocol::TypeSessionList, list));
}

std::optional<std::vector<protocol::SessionInfo>> SessionCommands::List() const {
  return sessionInfos(tmux_.ListSessions());
}

void SessionCommands::Create(const protocol::SessionCreatePayload& p) {
  if (auto err = tmux_.CreateWindow(p.Name, p.Command)) {
    logging::Log("Failed to create session " + logging::PeerText(p.Name) + ": " +
                 logging::PeerText(err.Text()));
    return;
  }
  listWanted_ = true;
}

void SessionCommands::Close(const protocol::SessionClosePayload& p) {
  loop_.WithTerminal(p.Name, [](Terminal& t) { t.Close(); });
  if (auto err = tmux_.CloseWindow(p.Name)) {
    logging::Log("Failed to close session " + logging::PeerText(p.Name) + ": " +
                 logging::PeerText(err.Text()));
  }
  listWanted_ = true;
}

void SessionCommands::SendSessionList() {
  loop_.QueueSessionList(SessionListMessage(tmux_.ListSessions()));
}

void SessionCommands::Input(const protocol::InputPayload& p) {
  loop_.WithTerminal(p.Session, TypeKeys(p.Session, p.Data));
}

void SessionCommands::Resize(const protocol::ResizePayload& p) {
  loop_.WithTerminal(p.Session, SetSize(p.Session, p.Cols, p.Rows));
}

}  // namespace relay
