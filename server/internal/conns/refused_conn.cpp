#include "conns/refused_conn.hpp"

namespace conns {
namespace {

net::WsLimits refusedLimits() {
  net::WsLimits l;
  l.maxMessage = 1024;
  l.queueBytes = 1024;
  l.silence = std::chrono::seconds(10);
  return l;
}

}  // namespace

RefusedConn::RefusedConn(std::unique_ptr<net::WebSocket> ws, std::uint16_t code, std::string reason,
                         Slot slot)
    : WsPeer(std::move(ws), refusedLimits()),
      code_(code),
      reason_(std::move(reason)),
      slot_(std::move(slot)) {}

void RefusedConn::OnOpen() {
  Close(code_, reason_);
}

}  // namespace conns
