// Attaching a remote user to a session: replaying its scrollback and screen, and streaming what
// its terminal shows.
#include <thread>

#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {

namespace {

constexpr int64_t defaultCols = 120;
constexpr int64_t defaultRows = 30;
constexpr int64_t scrollbackLines = 50000;
constexpr auto settlePause = std::chrono::milliseconds(300);

}  // namespace

// Runs on the handler task, the only one that stores terminals; the table is locked only to look
// up and to store, so the connection's thread, which forgets ended terminals, never waits on the
// slow tmux commands here.
void ClientImpl::handleAttach(const protocol::AttachPayload& p) {
  const std::string target = tmux_.GetWindowTarget(p.Session);
  const int64_t cols = p.Cols > 0 ? p.Cols : defaultCols;
  const int64_t rows = p.Rows > 0 ? p.Rows : defaultRows;

  if (auto attached = findTerminal(p.Session)) {
    // Already attached: follow a new size, give tmux a moment to redraw, then replay the screen.
    if (p.Cols > 0 && p.Rows > 0) {
      (void)attached->pty->Resize(cols, rows);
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
  auto terminal = openTerminal(p.Session, *pty);
  if (!terminal) {
    outputEnded(p.Session, *pty, terminal.error());
    return;
  }
  {
    std::unique_lock lock(ptysMu_);
    ptys_[p.Session] = *terminal;
  }
  sendScrollback(p.Session);
  (*terminal)->output->Start();
}

errs::Result<std::shared_ptr<Terminal>> ClientImpl::openTerminal(
    const std::string& name, const std::shared_ptr<tmux::PTY>& pty) {
  auto master = pty->LeaseMaster();
  if (!master) return master.error();
  auto output = PtyStream::Open(
      ioc_.get_executor(), std::move(master).value(),
      // Encoded at once, before the buffer is read into again; one read, one message.
      [this, name](std::string_view data) { sendOutput(name, data); },
      [this, name, pty](const errs::Error& err) { outputEnded(name, pty, err); });
  if (!output) return output.error();
  return std::make_shared<Terminal>(Terminal{pty, std::move(output).value()});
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

void ClientImpl::outputEnded(const std::string& name, const std::shared_ptr<tmux::PTY>& pty,
                             const errs::Error& err) {
  logging::Log("PTY read error for " + name + ": " + err.Text());
  {
    std::unique_lock lock(ptysMu_);
    if (auto it = ptys_.find(name); it != ptys_.end() && it->second->pty == pty) ptys_.erase(it);
  }
  // The terminal is over either way: release its master side and reap its client.
  pty->Close();
}

}  // namespace relay
