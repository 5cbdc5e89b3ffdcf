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
  asio::post(ioc_, [this, name = p.Session, pty = std::move(pty).value(),
                    history = std::move(history)]() mutable {
    addTerminal(name, std::move(pty), std::move(history));
  });
}

void ClientImpl::addTerminal(const std::string& name, std::unique_ptr<tmux::PTY> pty,
                             std::string history) {
  auto terminal = Terminal::Open(
      ioc_.get_executor(), name, std::move(pty), Terminal::Limits{},
      // Encoded at once, before the buffer is read into again; one read, one message.
      [this, name](std::string_view data) { sendOutput(name, data); },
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
  if (!history.empty()) sendOutput(name, history);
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
  asio::post(ioc_, [this, name = std::move(name), fn = std::move(fn)] {
    auto it = ptys_.find(name);
    if (it == ptys_.end()) return;
    // Held here: fn may end the terminal, which takes it out of the table.
    std::shared_ptr<Terminal> terminal = it->second;
    fn(*terminal);
  });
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

}  // namespace relay
