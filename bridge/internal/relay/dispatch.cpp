// Message types to the handlers that carry them out.
#include "relay/dispatch.hpp"

#include <string_view>
#include <unordered_map>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/typing.hpp"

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

Handling fence(std::function<void(SessionCommands&)> run) {
  Handling h;
  h.order = Handling::Order::Fence;
  h.run = std::move(run);
  return h;
}

Handling onSession(std::string session, std::function<void(SessionCommands&)> run) {
  Handling h;
  h.order = Handling::Order::Session;
  h.session = std::move(session);
  h.run = std::move(run);
  return h;
}

Handling registered(const protocol::Message& msg) {
  auto p = payloadOf<protocol::BridgeReadyPayload>(msg);
  return fence([name = std::move(p.MachineName)](SessionCommands&) {
    logging::Out("Registered as: " + logging::PeerText(name) + "\n");
  });
}

Handling shutdown(const protocol::Message&) {
  return fence([](SessionCommands& s) {
    logging::Log("Received shutdown command from server, exiting...");
    s.Shutdown();
  });
}

Handling create(const protocol::Message& msg) {
  auto p = payloadOf<protocol::SessionCreatePayload>(msg);
  std::string name = p.Name;
  return onSession(std::move(name), [p = std::move(p)](SessionCommands& s) { s.Create(p); });
}

Handling close(const protocol::Message& msg) {
  auto p = payloadOf<protocol::SessionClosePayload>(msg);
  std::string name = p.Name;
  // The terminal ends: typing after the close must not reach it.
  Handling h = onSession(std::move(name), [p = std::move(p)](SessionCommands& s) { s.Close(p); });
  h.holds = Keys | Sizes;
  return h;
}

Handling attach(const protocol::Message& msg) {
  auto p = payloadOf<protocol::AttachPayload>(msg);
  std::string name = p.Session;
  const bool resizes = p.Cols > 0 && p.Rows > 0;
  Handling h = onSession(std::move(name), [p = std::move(p)](SessionCommands& s) { s.Attach(p); });
  h.attach = true;
  h.attachResizes = resizes;
  return h;
}

Handling input(const protocol::Message& msg) {
  auto p = payloadOf<protocol::InputPayload>(msg);
  Handling h;
  h.order = Handling::Order::Typing;
  h.kind = Keys;
  h.session = p.Session;
  h.now = TypeKeys(p.Session, p.Data);
  h.keys = std::move(p.Data);
  return h;
}

Handling resize(const protocol::Message& msg) {
  auto p = payloadOf<protocol::ResizePayload>(msg);
  Handling h;
  h.order = Handling::Order::Typing;
  h.kind = Sizes;
  h.session = p.Session;
  h.now = SetSize(p.Session, p.Cols, p.Rows);
  h.cols = p.Cols;
  h.rows = p.Rows;
  return h;
}

using Handler = Handling (*)(const protocol::Message&);

// "detach" and unknown types are not in the table: nothing is done for them.
const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {protocol::TypeBridgeReady, registered}, {protocol::TypeBridgeShutdown, shutdown},
      {protocol::TypeSessionCreate, create},   {protocol::TypeSessionClose, close},
      {protocol::TypeAttach, attach},          {protocol::TypeInput, input},
      {protocol::TypeResize, resize},
  };
  return handlers;
}

}  // namespace

Handling Dispatch(const protocol::Message& msg) {
  const auto& handlers = table();
  auto it = handlers.find(msg.Type);
  if (it == handlers.end()) return {};
  return it->second(msg);
}

}  // namespace relay
