// Attaching a remote user to a session: replaying its scrollback and screen, and streaming what
// its terminal shows.
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "logging/logging.hpp"
#include "relay/client_impl.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

constexpr int64_t defaultCols = 120;
constexpr int64_t defaultRows = 30;
constexpr int64_t scrollbackLines = 50000;
constexpr auto settlePause = std::chrono::milliseconds(300);

}  // namespace

// Runs on the handler task, the only one that adds terminals, so a session it finds unattached
// stays so until it attaches it here.
void ClientImpl::handleAttach(const protocol::AttachPayload& p) {
  const std::string target = tmux_.GetWindowTarget(p.Session);
  const int64_t cols = p.Cols > 0 ? p.Cols : defaultCols;
  const int64_t rows = p.Rows > 0 ? p.Rows : defaultRows;

  if (isAttached(p.Session)) {
    // Already attached: follow a new size, give tmux a moment to redraw, then replay the screen.
    if (p.Cols > 0 && p.Rows > 0) {
      withTerminal(p.Session, [cols, rows](Terminal& t) { (void)t.Resize(cols, rows); });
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
  // Captured before the terminal is read, so the history comes before the live output.
  std::string history = tmux_.CaptureScrollback(target, scrollbackLines);
  // A terminal that comes too late for its connection is closed with the function.
  onConnectionThread([this, name = p.Session, pty = std::move(pty).value(),
                      history = std::move(history)]() mutable {
    addTerminal(name, std::move(pty), std::move(history));
  });
}

void ClientImpl::sendCurrentScreen(const std::string& name) {
  const std::string target = tmux_.GetWindowTarget(name);
  std::vector<std::string> replay;
  std::string history = tmux_.CaptureScrollback(target, scrollbackLines);
  if (!history.empty()) replay.push_back(outputMessage(name, history));
  auto screen = tmux_.CapturePane(target);
  if (screen && !screen->empty()) replay.push_back(outputMessage(name, *screen));
  if (replay.empty()) return;
  onConnectionThread(
      [this, name, replay = std::move(replay)]() mutable { queueReplay(name, std::move(replay)); });
}

void ClientImpl::addTerminal(const std::string& name, std::unique_ptr<tmux::PTY> pty,
                             std::string history) {
  auto terminal = Terminal::Open(
      ioc_.get_executor(), name, std::move(pty), Terminal::Limits{},
      // Encoded at once, before the buffer is read into again; one read, one message.
      [this, name](std::string_view data) { queueOutput(outputMessage(name, data)); },
      [this, name](const errs::Error& err) {
        logging::Log("PTY read error for " + name + ": " + err.Text());
        // Forgotten unless a newer terminal took the name meanwhile.
        if (auto it = ptys_.find(name); it != ptys_.end() && it->second->Ended()) ptys_.erase(it);
      });
  if (!terminal) {
    logging::Log("PTY read error for " + name + ": " + terminal.error().Text());
    return;
  }
  ptys_[name] = *terminal;
  if (!history.empty()) queueReplay(name, {outputMessage(name, history)});
  if (send_.Paused()) (*terminal)->PauseReading();
  (*terminal)->StartReading();
}

bool ClientImpl::isAttached(const std::string& name) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto attached = answer->get_future();
  asio::post(ioc_, [this, answer, name] { answer->set_value(ptys_.contains(name)); });
  // The connection's thread never makes this wait long; it only stops answering once the bridge
  // is ending and nothing is attached any more.
  return attached.wait_for(std::chrono::seconds(2)) == std::future_status::ready && attached.get();
}

void ClientImpl::withTerminal(std::string name, std::function<void(Terminal&)> fn) {
  onConnectionThread([this, name = std::move(name), fn = std::move(fn)] {
    auto it = ptys_.find(name);
    if (it == ptys_.end()) return;
    // Held here: fn may end the terminal, which takes it out of the table.
    std::shared_ptr<Terminal> terminal = it->second;
    fn(*terminal);
  });
}

std::string ClientImpl::outputMessage(const std::string& name, std::string_view data) {
  std::string msg;
  msg.reserve(protocol::OutputMessageSize(name, data.size()));
  protocol::AppendOutputMessage(msg, name, data);
  return msg;
}

void ClientImpl::enqueue(std::string msg) {
  asio::post(ioc_, [this, msg = std::move(msg)]() mutable { queueOutput(std::move(msg)); });
}

void ClientImpl::queueOutput(std::string msg) {
  if (send_.PushOutput(std::move(msg))) pauseTerminals();
  writerBell_.Ring();
}

void ClientImpl::queueReplay(const std::string& name, std::vector<std::string> msgs) {
  if (send_.PushReplay(name, std::move(msgs))) pauseTerminals();
  writerBell_.Ring();
}

void ClientImpl::pauseTerminals() {
  for (auto& [name, terminal] : ptys_) terminal->PauseReading();
}

void ClientImpl::resumeTerminals() {
  // Copied: a terminal that reads at once may end, which changes the table.
  auto terminals = ptys_;
  for (auto& [name, terminal] : terminals) terminal->ResumeReading();
}

}  // namespace relay
