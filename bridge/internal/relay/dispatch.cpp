// What the bridge does with each message from the relay.
#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {

void ClientImpl::handleMessage(const protocol::Message& msg) {
  if (msg.Type == protocol::TypeBridgeReady) {
    protocol::BridgeReadyPayload p;
    (void)msg.ParsePayload(p);
    logging::Out("Registered as: " + p.MachineName + "\n");
  } else if (msg.Type == protocol::TypeBridgeShutdown) {
    logging::Log("Received shutdown command from server, exiting...");
    std::lock_guard lock(closeMu_);
    if (!closed_) {
      closed_ = true;
      done_.Fire();
    }
  }
}

}  // namespace relay
