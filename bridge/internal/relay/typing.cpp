// Keystrokes and window sizes for an attached terminal.
#include "relay/typing.hpp"

#include "logging/logging.hpp"
#include "logging/peer_text.hpp"

namespace relay {

std::function<void(Terminal&)> TypeKeys(std::string session, std::string data) {
  return [session = std::move(session), data = std::move(data)](Terminal& t) {
    if (auto err = t.Input(data)) {
      logging::Log("Failed to write to PTY " + logging::PeerText(session) + ": " +
                   logging::PeerText(err.Text()));
    }
  };
}

std::function<void(Terminal&)> SetSize(std::string session, int64_t cols, int64_t rows) {
  return [session = std::move(session), cols, rows](Terminal& t) {
    if (auto err = t.Resize(cols, rows)) {
      logging::Log("Failed to resize PTY " + logging::PeerText(session) + ": " +
                   logging::PeerText(err.Text()));
    }
  };
}

}  // namespace relay
