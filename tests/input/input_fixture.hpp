// Feeding the bridge bad input as the relay: a client under test on one connection to the
// stand-in relay, a private tmux server, and the means to tell exactly what each message did:
// what the relay got back, which lines were logged, what the console showed, and which tmux
// sessions, clients and terminal sizes there are.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client_fixture.hpp"

namespace input {

using namespace std::chrono_literals;

// What the bridge did in answer to some messages.
struct Effects {
  std::vector<std::string> sent;    // messages to the relay other than "output": TYPE PAYLOAD
  std::vector<std::string> logged;  // log lines without their time stamps
  std::string console;              // text on standard output
  bool operator==(const Effects&) const = default;
};
void PrintTo(const Effects& e, std::ostream* os);

// One tmux client as tmux lists it.
struct TmuxClient {
  std::string session;  // the tmux session name
  std::string tty;      // e.g. /dev/pts/7
  std::string size;     // as tmux sees it: COLSxROWS
};

// {"type":TYPE,"payload":PAYLOAD} with the payload's JSON text as given; no payload when empty.
std::string Raw(std::string_view type, std::string_view payload);

// A message encoded by the bridge's own encoder.
template <class P>
std::string Encode(std::string_view type, const P& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

// The window size the kernel holds for a terminal, as COLSxROWS; empty when it cannot be read.
std::string KernelSize(const std::string& tty);

// The contents of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// "stty raw -echo; exec cat > 'PATH'": every byte typed into the session lands in the file as
// typed.
std::string RecorderCommand(const std::string& path);

class InputTest : public support::ClientFixture {
 protected:
  void SetUp() override;

  // Starts the client and takes its first connection, hello read; Settle reports what happens
  // after that.
  void Connect();
  // Takes the client's next connection, hello read.
  void TakeConnection();

  void Send(const std::string& text);
  void SendBinary(const std::string& data);

  // Waits until everything sent so far has been handled and returns what it did since the last
  // call. A registration (carried out after everything before it), then a session made and
  // closed again by the relay, mark the end: the session's first list is the first message that
  // can name it. The registration's console line is left out. Output of attached terminals is
  // skipped, so are log lines of output readers ("PTY read error for ..."), which come when their
  // client ends.
  Effects Settle();

  // The log lines of output readers ending, since the start.
  int ReaderEnds(const std::string& session) const;

  // The clients of the private tmux server.
  std::vector<TmuxClient> Clients() const;
  // The clients of one session, by its tmux name (compared as text).
  std::vector<TmuxClient> ClientsOf(const std::string& session) const;
  // Waits until the session has exactly one client and returns it.
  std::optional<TmuxClient> WaitClient(const std::string& session);
  // The program running in the session's pane ("cat", "sh"...).
  std::string PaneCommand(const std::string& session) const;
  // Makes a session that records its input into a file, and waits until it does.
  void NewRecorder(const std::string& session, const std::string& file);
  // Attaches the session as the relay at 80 by 24 and waits until its client is there.
  void AttachReady(const std::string& name);

  std::shared_ptr<standin::Conn> conn_;

 private:
  int marks_ = 0;
  size_t connections_ = 0;
  size_t logsSeen_ = 0;
  size_t consoleSeen_ = 0;
};

}  // namespace input
