// Attaching a remote user to a session: replaying its scrollback and screen, and streaming what
// its terminal shows.
#include <array>
#include <thread>

#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {

namespace {

constexpr int64_t defaultCols = 120;
constexpr int64_t defaultRows = 30;
constexpr int64_t scrollbackLines = 50000;
constexpr auto settlePause = std::chrono::milliseconds(300);
constexpr size_t readBufferSize = 4096;

}  // namespace

void ClientImpl::handleAttach(const protocol::AttachPayload& p) {
  std::unique_lock lock(ptysMu_);
  const std::string target = tmux_.GetWindowTarget(p.Session);
  const int64_t cols = p.Cols > 0 ? p.Cols : defaultCols;
  const int64_t rows = p.Rows > 0 ? p.Rows : defaultRows;

  if (auto it = ptys_.find(p.Session); it != ptys_.end()) {
    // Already attached: follow a new size, give tmux a moment to redraw, then replay the screen.
    if (p.Cols > 0 && p.Rows > 0) {
      (void)it->second->Resize(cols, rows);
      (void)tmux_.ResizePane(target, cols, rows);
      std::this_thread::sleep_for(settlePause);
    }
    sendCurrentScreen(p.Session);
    return;
  }

  (void)tmux_.ResizePane(target, cols, rows);
  auto pty = tmux::AttachPTY(target, cols, rows);
  if (!pty) {
    logging::Log("Failed to attach PTY to " + p.Session + ": " + pty.error().Text());
    return;
  }
  ptys_[p.Session] = *pty;
  sendScrollback(p.Session);
  readers_.Spawn([this, name = p.Session, t = *pty] { readPTY(name, t); });
}

void ClientImpl::sendScrollback(const std::string& name) {
  std::string history = tmux_.CaptureScrollback(tmux_.GetWindowTarget(name), scrollbackLines);
  if (!history.empty()) sendOutput(name, history);
}

void ClientImpl::sendCurrentScreen(const std::string& name) {
  sendScrollback(name);
  auto screen = tmux_.CapturePane(tmux_.GetWindowTarget(name));
  if (screen && !screen->empty()) sendOutput(name, *screen);
}

void ClientImpl::sendOutput(const std::string& name, std::string_view data) {
  std::string msg;
  msg.reserve(protocol::OutputMessageSize(name, data.size()));
  protocol::AppendOutputMessage(msg, name, data);
  enqueue(std::move(msg));
}

void ClientImpl::readPTY(const std::string& name, const std::shared_ptr<tmux::PTY>& pty) {
  std::array<char, readBufferSize> buf;
  errs::Error err;
  for (;;) {
    auto n = pty->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // Encoded at once, before the buffer is read into again; one read, one message.
    if (*n > 0) sendOutput(name, std::string_view(buf.data(), *n));
  }
  logging::Log("PTY read error for " + name + ": " + err.Text());
  {
    std::unique_lock lock(ptysMu_);
    if (auto it = ptys_.find(name); it != ptys_.end() && it->second == pty) ptys_.erase(it);
  }
  // The terminal is over either way: release its master side and reap its client.
  pty->Close();
}

}  // namespace relay
