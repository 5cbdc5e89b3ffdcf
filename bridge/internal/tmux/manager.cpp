// The tmux Manager: the check that tmux exists, session names, the listing of the bridge's
// sessions and the commands that change or read one session.
#include "tmux/manager.hpp"

#include "sessions/session_name.hpp"
#include "tmux/commands.hpp"
#include "tmux/look_path.hpp"
#include "tmux/process.hpp"
#include "tmux/session_list.hpp"

namespace tmux {

errs::Result<Manager> NewManager() {
  // Only a check: the path found is not kept, every command looks tmux up again when it starts.
  auto path = LookPath("tmux");
  if (!path) return errs::Error::Wrap("tmux not found", path.error());
  return Manager{};
}

std::string Manager::GetWindowTarget(std::string_view name) const {
  std::string target(SessionPrefix);
  target += name;
  return target;
}

std::optional<std::vector<std::string>> Manager::ListSessions() const {
  auto out = Output(commands::ListSessions());
  // No server running (or no tmux at all) reads as an empty list, not as "no list".
  if (!out) return std::vector<std::string>{};
  return ParseSessionList(*out);
}

errs::Result<std::optional<std::vector<std::string>>> Manager::WatchSessions(
    std::chrono::milliseconds limit) const {
  auto out = Output(commands::ListSessions(), limit);
  if (out) return ParseSessionList(*out);
  // tmux's answer when no server runs on its socket (or the socket is not there at all).
  if (out.error().Text() == "exit status 1") {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  }
  return out.error();
}

bool Manager::KnownGone(std::string_view name) const {
  const std::string session = GetWindowTarget(name);
  if (CheckTarget(session)) return false;
  // has-session's answer for a session that is not there, as for a server that is not running.
  return Run(commands::HasSession(session)).Text() == "exit status 1";
}

errs::Error Manager::CreateWindow(std::string_view name, std::string_view command) const {
  if (errs::Error err = CheckNewSessionName(name)) return err;
  const std::string session = GetWindowTarget(name);
  if (Run(commands::HasSession(session))) {
    if (errs::Error err = Run(commands::NewSession(session, command))) return err;
  }
  // Cosmetic: a session keeps working with its status line shown.
  Run(commands::HideStatus(session));
  Run(commands::ShowTitles(session));
  return {};
}

errs::Error Manager::CloseWindow(std::string_view name) const {
  if (errs::Error err = CheckTarget(GetWindowTarget(name))) return err;
  return Run(commands::KillSession(GetWindowTarget(name)));
}

errs::Error Manager::ResizePane(std::string_view target, int64_t cols, int64_t rows) const {
  if (errs::Error err = CheckTarget(target)) return err;
  return Run(commands::ResizePane(target, cols, rows));
}

errs::Error Manager::RefreshClient(std::string_view tty) const {
  if (!tty.starts_with("/dev/pts/")) return errs::Error::New("not a terminal of the bridge's");
  return Run(commands::RefreshClient(tty));
}

errs::Result<std::string> Manager::CapturePane(std::string_view target) const {
  errs::Error err = CheckTarget(target);
  if (!err) {
    auto out = Output(commands::CapturePane(target));
    if (out) return std::move(out).value();
    err = out.error();
  }
  return errs::Error::Wrap("failed to capture pane", err);
}

std::string Manager::CaptureScrollback(std::string_view target, int64_t lines) const {
  if (CheckTarget(target)) return {};
  // With no history at all, tmux reads "-S -N -E -1" as the top line of the screen and captures
  // that; a session without history has no scrollback to give.
  auto size = Output(commands::HistorySize(target));
  if (!size || size.value() == "0\n" || size.value().empty()) return {};
  auto out = Output(commands::CaptureScrollback(target, lines));
  return out ? std::move(out).value() : std::string();
}

}  // namespace tmux
