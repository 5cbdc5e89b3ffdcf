#include "conns/bridge_conn.hpp"

#include "conns/bridge_input.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "protocol/base64.hpp"
#include "protocol/messages.hpp"

namespace conns {
namespace {

constexpr std::size_t kLoggedInvalid = 5;    // invalid messages logged per connection
constexpr std::uint16_t kCloseRelay = 4000;  // ended by the relay, with a reason
constexpr auto kDroppedLogPeriod = std::chrono::minutes(1);  // names not shown, per connection

// An absent list comes out empty, so a session_list without one tells the router that no session
// is left.
std::vector<std::string> names(const std::optional<std::vector<protocol::SessionInfo>>& sessions) {
  std::vector<std::string> out;
  if (sessions) {
    out.reserve(sessions->size());
    for (const auto& s : *sessions) out.push_back(s.Name);
  }
  return out;
}

}  // namespace

net::WsLimits BridgeLimits() {
  net::WsLimits l;
  l.maxMessage = 32 * 1024 * 1024;
  l.queueBytes = 1024 * 1024;
  return l;
}

BridgeConn::BridgeConn(std::unique_ptr<net::WebSocket> ws, hub::Router& router,
                       hub::MachineRecord machine, std::string address, Slot slot)
    : WsPeer(std::move(ws), BridgeLimits()),
      router_(router),
      machine_(std::move(machine)),
      address_(std::move(address)),
      slot_(std::move(slot)) {}

bool BridgeConn::ToBridge(std::string encoded) {
  return Send(std::move(encoded));
}

void BridgeConn::AttachToBridge(std::string_view session, std::string encoded) {
  // Sessions are numbered in the order of their first attach: 1, 2 and so on. Entries are not
  // erased, so size() + 1 cannot repeat a number, and a newer attach for the same session replaces
  // one still queued under its tag.
  auto [it, added] = attachTags_.try_emplace(std::string(session), attachTags_.size() + 1);
  SendReplacing(std::move(encoded), it->second);
}

void BridgeConn::Drop(std::string_view reason) {
  logging::Log("Closing the bridge of machine " + logging::PeerText(machine_.name) + ": " +
               std::string(reason));
  Close(kCloseRelay, std::string(reason));
}

void BridgeConn::invalid(std::string_view what) {
  // Counted before the test, so the fifth line logged is the one that announces the silence.
  if (++invalid_ <= kLoggedInvalid) {
    logging::Log("Invalid message from the bridge of machine " + logging::PeerText(machine_.name) +
                 ": " + logging::PeerText(what) +
                 (invalid_ == kLoggedInvalid ? " (further ones are not logged)" : ""));
  }
}

// Sessions whose names a page could not show as they are (a line feed, a bidirectional control)
// are left out of what the router learns, so they never reach a page.
void BridgeConn::dropUnshownNames(std::optional<std::vector<protocol::SessionInfo>>& sessions) {
  Dropped dropped = DropUnshownNames(sessions);
  if (dropped.count == 0) return;
  auto now = std::chrono::steady_clock::now();
  if (lastDroppedLog_ && now - *lastDroppedLog_ < kDroppedLogPeriod) return;
  lastDroppedLog_ = now;
  logging::Log("Sessions not shown from the bridge of machine " + logging::PeerText(machine_.name) +
               ": " + std::to_string(dropped.count) + " (" + logging::PeerText(dropped.first) +
               "; logged at most once a minute)");
}

void BridgeConn::OnMessage(std::string_view text) {
  auto msg = protocol::Decode(text);
  if (!msg) return invalid(msg.error().Text());
  const std::string& type = msg->Type;
  if (!up_) {
    if (type != protocol::TypeBridgeHello) {
      Close(1008, "bridge_hello expected first");
      return;
    }
    protocol::BridgeHelloPayload hello;
    if (auto err = msg->ParsePayload(hello)) {
      Close(1008, "invalid bridge_hello: " + err.Text());
      return;
    }
    if (auto err = CheckHello(hello)) {
      Close(1008, "invalid bridge_hello: " + err.Text());
      return;
    }
    dropUnshownNames(hello.Sessions);
    up_ = true;
    router_.BridgeUp(machine_, *this, hello);
    Send(protocol::Encode(protocol::NewMessage(
        protocol::TypeBridgeReady, protocol::BridgeReadyPayload{machine_.id, machine_.name})));
    logging::Log("Bridge up: machine " + logging::PeerText(machine_.name) + " (" +
                 logging::PeerText(hello.Hostname) + ", " + logging::PeerText(hello.OS) + ", " +
                 logging::PeerText(hello.Version) + ") from " + address_);
    return;
  }
  if (type == protocol::TypeOutput) {
    // Forwarded as it came, checked but not decoded; only text that decodes yet differs from
    // what the encoder writes (line breaks, stray bits in the padding) is written afresh.
    auto out = protocol::ReadOutputText(*msg);
    if (!out) return invalid("output: " + out.error().Text());
    if (out->Session.empty()) return invalid("output without a session");
    if (out->Canonical) return router_.BridgeOutput(machine_.id, *this, out->Session, out->Data);
    std::string bytes;
    if (auto err = protocol::Base64Decode(out->Data, bytes))
      return invalid("output: " + err.Text());
    std::string b64(protocol::Base64EncodedSize(bytes.size()), '\0');
    protocol::Base64Encode(b64.data(), bytes);
    router_.BridgeOutput(machine_.id, *this, out->Session, b64);
  } else if (type == protocol::TypeSessionList) {
    protocol::SessionListPayload list;
    if (auto err = msg->ParsePayload(list)) return invalid("session_list: " + err.Text());
    if (auto err = CheckSessions(list.Sessions)) return invalid("session_list: " + err.Text());
    dropUnshownNames(list.Sessions);
    router_.BridgeSessions(machine_.id, *this, names(list.Sessions));
  } else if (type == protocol::TypeBridgeHello) {
    invalid("a second bridge_hello");
  } else {
    invalid("unexpected message type " + type);
  }
}

void BridgeConn::OnEnd() {
  // A connection that ended before its hello was not announced to the router, so there is nothing
  // to take down.
  if (!up_) return;
  router_.BridgeDown(machine_.id, *this);
  logging::Log("Bridge down: machine " + logging::PeerText(machine_.name));
}

}  // namespace conns
