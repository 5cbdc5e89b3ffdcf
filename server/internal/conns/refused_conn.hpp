// A WebSocket that is accepted only to be closed at once with a code and a reason: a page learns
// why it may not have a socket (a browser shows nothing of a refused upgrade's HTTP answer).
#pragma once

#include <memory>
#include <string>

#include "conns/slot.hpp"
#include "net/ws_peer.hpp"

namespace conns {

class RefusedConn final : public net::WsPeer {
 public:
  RefusedConn(std::unique_ptr<net::WebSocket> ws, std::uint16_t code, std::string reason,
              Slot slot);

 private:
  void OnOpen() override;
  void OnMessage(std::string_view) override {}
  void OnEnd() override {}

  std::uint16_t code_;
  std::string reason_;
  Slot slot_;
};

}  // namespace conns
