// What the bridge does with each message from the relay, except attaching (see attach.cpp).
#include <boost/asio/post.hpp>

#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

// Decodes the payload into a fresh record. A decoding error is not acted on: the handler runs with
// whatever the decoder filled in.
template <class T>
T payloadOf(const protocol::Message& msg) {
  T p{};
  (void)msg.ParsePayload(p);
  return p;
}

}  // namespace

void ClientImpl::handleMessage(const protocol::Message& msg) {
  const std::string& t = msg.Type;
  if (t == protocol::TypeBridgeReady) {
    logging::Out("Registered as: " + payloadOf<protocol::BridgeReadyPayload>(msg).MachineName +
                 "\n");
  } else if (t == protocol::TypeSessionCreate) {
    handleSessionCreate(payloadOf<protocol::SessionCreatePayload>(msg));
  } else if (t == protocol::TypeSessionClose) {
    handleSessionClose(payloadOf<protocol::SessionClosePayload>(msg));
  } else if (t == protocol::TypeInput) {
    handleInput(payloadOf<protocol::InputPayload>(msg));
  } else if (t == protocol::TypeResize) {
    handleResize(payloadOf<protocol::ResizePayload>(msg));
  } else if (t == protocol::TypeAttach) {
    handleAttach(payloadOf<protocol::AttachPayload>(msg));
  } else if (t == protocol::TypeBridgeShutdown) {
    handleShutdown();
  }
  // "detach" and unknown types: nothing.
}

void ClientImpl::handleShutdown() {
  logging::Log("Received shutdown command from server, exiting...");
  // Unlike Close, the connection is left to the writer, which sees done and ends it.
  done_.Fire();
}

void ClientImpl::handleSessionCreate(const protocol::SessionCreatePayload& p) {
  if (auto err = tmux_.CreateWindow(p.Name, p.Command)) {
    logging::Log("Failed to create session " + p.Name + ": " + err.Text());
    return;
  }
  sendSessionList();
}

void ClientImpl::handleSessionClose(const protocol::SessionClosePayload& p) {
  withTerminal(p.Name, [](Terminal& t) { t.Close(); });
  if (auto err = tmux_.CloseWindow(p.Name)) {
    logging::Log("Failed to close session " + p.Name + ": " + err.Text());
  }
  sendSessionList();
}

void ClientImpl::sendSessionList() {
  protocol::SessionListPayload list;
  list.Sessions = tmux_.ListSessions();
  auto msg = protocol::NewMessage(protocol::TypeSessionList, list);
  if (!msg) return;
  onConnectionThread([this, text = protocol::Encode(*msg)]() mutable {
    if (send_.PushSessionList(std::move(text))) pauseTerminals();
    writerBell_.Ring();
  });
}

void ClientImpl::handleInput(const protocol::InputPayload& p) {
  withTerminal(p.Session, [name = p.Session, data = p.Data](Terminal& t) {
    if (auto err = t.Input(data))
      logging::Log("Failed to write to PTY " + name + ": " + err.Text());
  });
}

void ClientImpl::handleResize(const protocol::ResizePayload& p) {
  withTerminal(p.Session, [name = p.Session, cols = p.Cols, rows = p.Rows](Terminal& t) {
    if (auto err = t.Resize(cols, rows)) {
      logging::Log("Failed to resize PTY " + name + ": " + err.Text());
    }
  });
}

void ClientImpl::closeAllPTYs() {
  // Taken out first: each Close reports its end, which looks the table up.
  auto terminals = std::move(ptys_);
  ptys_.clear();
  for (auto& [name, terminal] : terminals) terminal->Close();
}

}  // namespace relay
