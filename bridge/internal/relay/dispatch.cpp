// What the bridge does with each message from the relay, except attaching (see attach.cpp).
#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {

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
  std::lock_guard lock(closeMu_);
  if (!closed_) {
    closed_ = true;
    done_.Fire();
  }
}

void ClientImpl::handleSessionCreate(const protocol::SessionCreatePayload& p) {
  if (auto err = tmux_.CreateWindow(p.Name, p.Command)) {
    logging::Log("Failed to create session " + p.Name + ": " + err.Text());
    return;
  }
  sendSessionList();
}

void ClientImpl::handleSessionClose(const protocol::SessionClosePayload& p) {
  {
    std::unique_lock lock(ptysMu_);
    if (auto it = ptys_.find(p.Name); it != ptys_.end()) {
      it->second->Close();
      ptys_.erase(it);
    }
  }
  if (auto err = tmux_.CloseWindow(p.Name)) {
    logging::Log("Failed to close session " + p.Name + ": " + err.Text());
  }
  sendSessionList();
}

void ClientImpl::sendSessionList() {
  protocol::SessionListPayload list;
  list.Sessions = tmux_.ListSessions();
  auto msg = protocol::NewMessage(protocol::TypeSessionList, list);
  if (msg) enqueue(protocol::Encode(*msg));
}

std::shared_ptr<Terminal> ClientImpl::findTerminal(const std::string& name) {
  std::shared_lock lock(ptysMu_);
  auto it = ptys_.find(name);
  return it != ptys_.end() ? it->second : nullptr;
}

void ClientImpl::handleInput(const protocol::InputPayload& p) {
  auto terminal = findTerminal(p.Session);
  if (!terminal) return;
  if (auto n = terminal->pty->Write(p.Data); !n) {
    logging::Log("Failed to write to PTY " + p.Session + ": " + n.error().Text());
  }
}

void ClientImpl::handleResize(const protocol::ResizePayload& p) {
  auto terminal = findTerminal(p.Session);
  if (!terminal) return;
  if (auto err = terminal->pty->Resize(p.Cols, p.Rows)) {
    logging::Log("Failed to resize PTY " + p.Session + ": " + err.Text());
  }
}

void ClientImpl::closeAllPTYs() {
  std::unique_lock lock(ptysMu_);
  for (auto& [name, terminal] : ptys_) terminal->Close();
  ptys_.clear();
}

}  // namespace relay
