// Message types to the commands that carry them out.
#include "relay/dispatch.hpp"

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace relay {
namespace {

// Decodes the payload into a fresh record. A decoding error is not acted on: the command runs
// with whatever the decoder filled in.
template <class T>
T payloadOf(const protocol::Message& msg) {
  T p{};
  (void)msg.ParsePayload(p);
  return p;
}

}  // namespace

void Dispatch(const protocol::Message& msg, SessionCommands& sessions, Loop& loop) {
  const std::string& t = msg.Type;
  if (t == protocol::TypeBridgeReady) {
    logging::Out("Registered as: " +
                 logging::PeerText(payloadOf<protocol::BridgeReadyPayload>(msg).MachineName) +
                 "\n");
  } else if (t == protocol::TypeSessionCreate) {
    sessions.Create(payloadOf<protocol::SessionCreatePayload>(msg));
  } else if (t == protocol::TypeSessionClose) {
    sessions.Close(payloadOf<protocol::SessionClosePayload>(msg));
  } else if (t == protocol::TypeInput) {
    sessions.Input(payloadOf<protocol::InputPayload>(msg));
  } else if (t == protocol::TypeResize) {
    sessions.Resize(payloadOf<protocol::ResizePayload>(msg));
  } else if (t == protocol::TypeAttach) {
    sessions.Attach(payloadOf<protocol::AttachPayload>(msg));
  } else if (t == protocol::TypeBridgeShutdown) {
    logging::Log("Received shutdown command from server, exiting...");
    loop.Shutdown();
  }
  // "detach" and unknown types: nothing.
}

}  // namespace relay
