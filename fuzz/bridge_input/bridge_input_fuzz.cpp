// Fuzzes what the relay takes from a bridge: the message, a hello or session list in it, the
// bounds on them, and the names left for a page, every one of which must be showable.
#include <cstddef>
#include <cstdint>

#include "common/fuzz_input.hpp"
#include "conns/bridge_input.hpp"
#include "protocol/messages.hpp"
#include "sessions/session_name.hpp"

namespace {

void checkShown(std::optional<std::vector<protocol::SessionInfo>>& sessions) {
  const std::size_t before = sessions ? sessions->size() : 0;
  conns::Dropped dropped = conns::DropUnshownNames(sessions);
  const std::size_t after = sessions ? sessions->size() : 0;
  fuzz::Require(before == after + dropped.count, "every session is kept or counted as dropped");
  fuzz::Require(dropped.count == 0 || !dropped.first.empty(), "a drop says why");
  if (!sessions) return;
  for (const auto& s : *sessions) {
    fuzz::Require(!tmux::CheckListedName(s.Name), "a kept name passes the rule");
    fuzz::Require(s.Name.find('\n') == std::string::npos, "no kept name holds a line feed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = protocol::Decode(fuzz::AsText(data, size));
  if (!msg) return 0;
  if (msg->Type == protocol::TypeBridgeHello) {
    protocol::BridgeHelloPayload hello;
    if (msg->ParsePayload(hello)) return 0;
    if (conns::CheckHello(hello)) return 0;
    checkShown(hello.Sessions);
  } else if (msg->Type == protocol::TypeSessionList) {
    protocol::SessionListPayload list;
    if (msg->ParsePayload(list)) return 0;
    if (conns::CheckSessions(list.Sessions)) return 0;
    checkShown(list.Sessions);
  }
  return 0;
}
