// The real vellicor-relay serving on 127.0.0.1 for tests, with its own data folder; plain HTTP
// requests to it; and a page's WebSocket, signed in, reading the relay's JSON messages (and its
// binary output messages, for a page that asks for them).
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.hpp"
#include "errs/errs.hpp"
#include "support/standin/selftest_client.hpp"
#include "support/tmux/temp_dir.hpp"

namespace servetest {

using namespace std::chrono_literals;

// A vellicor-relay serving from a data folder of its own (kept across Restart).
class Relay {
 public:
  Relay();
  ~Relay();

  // Adds a user (password on standard input) or a machine (its token) with the command line.
  void AddUser(const std::string& name, const std::string& password);
  std::string AddMachine(const std::string& name, const std::string& owner);
  void RemoveMachine(const std::string& name);
  // Times sign-ins by a clock moved by this many seconds: from the next Start on, and at once
  // while the relay runs (it reads the offset file named by VELLICOR_TEST_CLOCK_FILE).
  void MoveClock(std::int64_t seconds);
  // From now on every command and serve keep the accounts at this -store URL.
  void UseStore(const std::string& url) { store_ = url; }
  // Runs the program with `-data DIR args...` to its end: exit status and standard output.
  std::pair<int, std::string> Command(std::vector<std::string> args, const std::string& input = "");

  // Starts `serve` on 127.0.0.1 with a free port (the same one again after a Stop), extra options
  // first; waits for its "Listening on" line.
  void Start(std::vector<std::string> options = {});
  // SIGTERM and wait (true when it ended with status 0), or SIGKILL.
  bool Stop();
  void Kill();

  std::uint16_t Port() const { return port_; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  faults::Child& Process() { return *child_; }
  std::string DataDir() const { return dir_.Path() + "/data"; }
  // Everything the relay has logged, in all its runs so far.
  std::string Log() const;

 private:
  support::TempDir dir_;
  std::unique_ptr<faults::Child> child_;
  std::string pastLogs_;
  std::string clockFile_;
  std::string store_;
  std::uint16_t port_ = 0;
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port; over TLS when caFile names the CA to
// trust.
HttpReply Http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& caFile = "");

// POST /login with JSON; the cookie value on success.
std::optional<std::string> SignIn(std::uint16_t port, const std::string& user,
                                  const std::string& password, HttpReply* reply = nullptr,
                                  const std::string& caFile = "");

// A signed-in page's socket, and the messages it has read.
class Page {
 public:
  // Upgrades /ws/client with the cookie and the relay's own origin (or the one given). With small
  // buffers the socket has a small receive buffer and asks for small segments, which keep the
  // relay's send buffer for it small too until the page reads: what the page does not read waits
  // at the relay rather than in the kernel. With binary the page asks for its output in binary
  // messages (/ws/client?binary=1); each is taken as an "output" message of the terminal its
  // number names, and handed to WaitFor's match as {"type": "output", "machine", "session"}.
  errs::Error Open(const Relay& relay, const std::string& cookie,
                   std::optional<std::string> origin = std::nullopt, const std::string& caFile = "",
                   bool smallBuffers = false, bool binary = false);
  unsigned UpgradeStatus() const { return ws_.UpgradeStatus(); }

  errs::Error Send(const std::string& json);
  errs::Error Send(const boost::json::object& message);

  // Reads until a message satisfies match, or the time is up; every message read is kept.
  std::optional<boost::json::object> WaitFor(
      const std::function<bool(const boost::json::object&)>& match,
      std::chrono::milliseconds timeout = 10s);
  std::optional<boost::json::object> WaitType(const std::string& type,
                                              std::chrono::milliseconds timeout = 10s);
  // Waits until the output of the session since the last reset holds text.
  bool WaitOutput(const std::string& machine, const std::string& session, const std::string& text,
                  std::chrono::milliseconds timeout = 10s);

  // The machine list of the last "machines" message.
  const boost::json::array& Machines() const { return machines_; }
  const boost::json::object* Machine(const std::string& name) const;
  // The decoded output of a session since its last reset.
  const std::string& Output(const std::string& machine, const std::string& session) const;
  // The size of the session's output messages since its last reset, as the relay sent them; and
  // before each reset read so far, back to the previous one (or the start).
  std::size_t OutputMessageBytes(const std::string& machine, const std::string& session) const;
  std::vector<std::size_t> OutputMessageBytesBeforeResets(const std::string& machine,
                                                          const std::string& session) const;
  std::size_t Resets(const std::string& machine, const std::string& session) const;
  // Reads until the relay closes the socket (true) or the time is up (false).
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // The size of every message read so far.
  std::size_t BytesRead() const { return bytesRead_; }
  // How many output messages came as JSON text, and how many as binary messages; binary ones
  // whose number no reset had named.
  std::size_t TextOutputs() const { return textOutputs_; }
  std::size_t BinaryOutputs() const { return binaryOutputs_; }
  std::size_t UnknownTerminals() const { return unknownTerminals_; }

  standin::TestClient& Socket() { return ws_; }

 private:
  void take(const boost::json::object& m, std::size_t textSize);
  // Takes the message just read, text or binary; what WaitFor's match is given, if anything.
  std::optional<boost::json::object> took(const std::string& message);

  standin::TestClient ws_;
  boost::json::array machines_;
  std::map<std::pair<std::string, std::string>, std::string> output_;
  std::map<std::pair<std::string, std::string>, std::size_t> outputMessageBytes_;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> outputMessageBytesBefore_;
  std::map<std::pair<std::string, std::string>, std::size_t> resets_;
  std::size_t bytesRead_ = 0;
  std::map<std::uint32_t, std::pair<std::string, std::string>> terminals_;  // numbers from resets
  std::size_t textOutputs_ = 0, binaryOutputs_ = 0, unknownTerminals_ = 0;
};

// {"type": type, ...fields} as JSON text.
std::string Message(const std::string& type, boost::json::object fields);

}  // namespace servetest
