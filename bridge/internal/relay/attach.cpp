// Attaching a remote user to a session: replaying its scrollback and screen, and streaming what
// its terminal shows.
#include <chrono>
#include <thread>

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "relay/output_message.hpp"
#include "relay/replay_text.hpp"
#include "relay/session_commands.hpp"

namespace relay {
namespace {

constexpr int64_t defaultCols = 120;
constexpr int64_t defaultRows = 30;
constexpr int64_t scrollbackLines = 50000;
constexpr auto settlePause = std::chrono::milliseconds(300);

}  // namespace

// A session's work runs on its order, one message at a time, and only that work adds its
// terminal, so a session found unattached here stays so until it is attached here.
void SessionCommands::Attach(const protocol::AttachPayload& p) {
  const std::string target = tmux_.GetWindowTarget(p.Session);
  const int64_t cols = p.Cols > 0 ? p.Cols : defaultCols;
  const int64_t rows = p.Rows > 0 ? p.Rows : defaultRows;

  if (auto tty = loop_.AttachedTTY(p.Session)) {
    // Already attached: follow a new size, give tmux a moment to redraw, then replay the screen.
    if (p.Cols > 0 && p.Rows > 0) {
      loop_.WithTerminal(p.Session, [cols, rows](Terminal& t) { (void)t.Resize(cols, rows); });
      (void)tmux_.ResizePane(target, cols, rows);
      std::this_thread::sleep_for(settlePause);
    }
    sendCurrentScreen(p.Session, p.Cols > 0 && p.Rows > 0 ? p.Rows : 0);
    // The captured screen has neither the cursor's place nor the terminal's modes, and tmux goes
    // on drawing as if whoever sees this terminal had all of its output. A redraw of the whole
    // screen, after the replay, puts a screen rebuilt from the replay exactly where tmux's is.
    (void)tmux_.RefreshClient(*tty);
    return;
  }

  // A session that is gone would have the client print tmux's complaint into the terminal: the
  // relay gets the list without it instead, and ends the views of it.
  if (tmux_.KnownGone(p.Session)) {
    listWanted_ = true;
    return;
  }
  (void)tmux_.ResizePane(target, cols, rows);
  auto pty = tmux::AttachPTY(target, cols, rows);
  if (!pty) {
    logging::Log("Failed to attach PTY to " + logging::PeerText(p.Session) + ": " +
                 logging::PeerText(pty.error().Text()));
    return;
  }
  // Captured before the terminal is read, so the history comes before the live output.
  std::string history = ReplayHistory(tmux_.CaptureScrollback(target, scrollbackLines), rows);
  // Ended meanwhile: the client's output, unread, goes with it.
  if (tmux_.KnownGone(p.Session)) {
    listWanted_ = true;
    return;
  }
  loop_.AddTerminal(p.Session, std::move(pty).value(), std::move(history));
}

void SessionCommands::sendCurrentScreen(const std::string& name, int64_t rows) {
  const std::string target = tmux_.GetWindowTarget(name);
  std::vector<std::string> replay;
  std::string history = tmux_.CaptureScrollback(target, scrollbackLines);
  auto screen = tmux_.CapturePane(target);
  // Without a size from the page, the pane's: its capture has a line for each of its rows.
  if (rows <= 0) rows = screen && !screen->empty() ? CapturedRows(*screen) : defaultRows;
  if (!history.empty()) replay.push_back(OutputMessage(name, ReplayHistory(history, rows)));
  if (screen && !screen->empty()) {
    replay.push_back(OutputMessage(name, ReplayScreen(*screen, history.empty())));
  }
  if (replay.empty()) return;
  loop_.QueueReplay(name, std::move(replay));
}

}  // namespace relay
