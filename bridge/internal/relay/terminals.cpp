// The table of attached terminals.
#include "relay/terminals.hpp"

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace relay {

Terminals::Terminals(boost::asio::any_io_executor ex, OutputFn output)
    : ex_(std::move(ex)), output_(std::move(output)) {}

Terminals::~Terminals() {
  CloseAll();
}

void Terminals::Add(const std::string& name, std::unique_ptr<tmux::PTY> pty) {
  auto terminal = Terminal::Open(
      ex_, name, std::move(pty), Terminal::Limits{},
      // Taken at once, before the buffer is read into again.
      [this, name](std::string_view data, bool prompt) { output_(name, data, prompt); },
      [this, name](const errs::Error& err) {
        // No error: the bridge closed the terminal itself (a dropped connection, a stalled
        // client, a detach), which is no failure to report.
        if (err) {
          logging::Log("PTY read error for " + logging::PeerText(name) + ": " +
                       logging::PeerText(err.Text()));
        }
        if (auto it = table_.find(name); it != table_.end() && it->second->Ended()) {
          table_.erase(it);
        }
      });
  if (!terminal) {
    logging::Log("PTY read error for " + logging::PeerText(name) + ": " +
                 logging::PeerText(terminal.error().Text()));
    return;
  }
  table_[name] = *terminal;
  if (paused_) (*terminal)->PauseReading();
  (*terminal)->StartReading();
}

void Terminals::With(const std::string& name, const std::function<void(Terminal&)>& fn) {
  auto it = table_.find(name);
  if (it == table_.end()) return;
  std::shared_ptr<Terminal> terminal = it->second;
  fn(*terminal);
}

void Terminals::CloseAll() {
  // Taken out first: each Close reports its end, which looks the table up.
  auto terminals = std::move(table_);
  table_.clear();
  for (auto& [name, terminal] : terminals) terminal->Close();
}

void Terminals::PauseReading() {
  paused_ = true;
  for (auto& [name, terminal] : table_) terminal->PauseReading();
}

void Terminals::ResumeReading() {
  paused_ = false;
  // Copied: a terminal that reads at once may end, which changes the table.
  auto terminals = table_;
  for (auto& [name, terminal] : terminals) terminal->ResumeReading();
}

}  // namespace relay
