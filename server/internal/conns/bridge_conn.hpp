// A bridge's WebSocket, from its upgrade to its end: the hello first, then session lists and
// terminal output to the router, and the router's commands to the bridge.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "conns/slot.hpp"
#include "hub/router.hpp"
#include "net/ws_peer.hpp"

namespace conns {

// Limits of a bridge's socket. A scrollback replay is one message and may be several MB.
net::WsLimits BridgeLimits();

class BridgeConn final : public net::WsPeer, public hub::BridgeLink {
 public:
  BridgeConn(std::unique_ptr<net::WebSocket> ws, hub::Router& router, hub::MachineRecord machine,
             std::string address, Slot slot);

  bool ToBridge(std::string encoded) override;
  void AttachToBridge(std::string_view session, std::string encoded) override;
  void Drop(std::string_view reason) override;
  void GoingAway() override { Close(1012, "service restart"); }

 private:
  void OnMessage(std::string_view text) override;
  void OnEnd() override;
  void invalid(std::string_view what);
  void dropUnshownNames(std::optional<std::vector<protocol::SessionInfo>>& sessions);

  hub::Router& router_;
  hub::MachineRecord machine_;
  std::string address_;
  Slot slot_;
  bool up_ = false;  // the hello was taken
  std::size_t invalid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDroppedLog_;
  std::unordered_map<std::string, std::uint64_t> attachTags_;  // by session
};

}  // namespace conns
