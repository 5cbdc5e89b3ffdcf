// The relay's requests as the relay and tmux see them: creating and closing sessions, typing into
// and resizing attached terminals, registration, shutdown, and the end of a connection, through
// the stand-in relay and a private tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "logging/peer_text.hpp"
#include "support/standin/frame.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using support::ClientFixture;
using support::WaitUntil;

template <class P>
std::string encode(std::string_view type, const P& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

std::string attachMessage(const std::string& session) {
  return encode(protocol::TypeAttach, protocol::AttachPayload{"", session, 80, 24});
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class DispatchTest : public ClientFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start()) << "stand-in did not start";
    // A server with no session stays up, so that listing an empty server is not a failure.
    ASSERT_FALSE(tmux_.StartServer());
  }

  // Starts the client and takes its first connection, hello read.
  void Connect() {
    Start(relay_.Url());
    TakeConnection();
  }

  void TakeConnection() {
    conn_ = relay_.Accept(5s);
    ASSERT_TRUE(conn_) << "no connection";
    auto hello = NextMessage(*conn_);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->Type, protocol::TypeBridgeHello);
  }

  void Send(const std::string& json) { ASSERT_TRUE(conn_->Send(json)) << json; }

  // A registration is carried out once every message before it has been: once one sent now
  // shows on the console, everything sent before it has been handled.
  void WaitHandled() {
    const std::string name = "sync-" + std::to_string(++syncs_);
    Send(encode(protocol::TypeBridgeReady, protocol::BridgeReadyPayload{"m", name}));
    ASSERT_TRUE(logs_.WaitOut("Registered as: " + name + "\n", 10s)) << "handlers stuck";
  }

  // The next message, which must be a session list; its raw payload.
  std::string NextList() {
    auto msg = NextMessage(*conn_);
    if (!msg) {
      ADD_FAILURE() << "no message";
      return {};
    }
    EXPECT_EQ(msg->Type, protocol::TypeSessionList) << msg->Payload;
    return msg->Payload;
  }

  // The bare names in the next session list.
  std::vector<std::string> NextListNames() {
    protocol::Message msg{std::string(protocol::TypeSessionList), NextList()};
    protocol::SessionListPayload list;
    EXPECT_FALSE(msg.ParsePayload(list)) << msg.Payload;
    std::vector<std::string> names;
    for (const auto& s : list.Sessions.value_or(std::vector<protocol::SessionInfo>{})) {
      names.push_back(s.Name);
    }
    return names;
  }

  // Reads messages until the decoded output of session, collected in seen, holds text at least
  // count times.
  bool WaitOutput(const std::string& session, std::string_view text, size_t count,
                  std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (occurrences(seen, text) < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto msg = NextMessage(*conn_, left);
      if (!msg || msg->Type != protocol::TypeOutput) continue;
      protocol::OutputPayload out;
      EXPECT_FALSE(msg->ParsePayload(out));
      if (out.Session == session) seen += out.Data;
    }
    return true;
  }

  std::string TmuxText(std::vector<std::string> args) const {
    auto out = tmux_.TmuxOutput(std::move(args));
    return out ? out.value() : std::string();
  }

  // One line per attached tmux client, in the format given.
  std::vector<std::string> Clients(const std::string& format = "#{client_width}x#{client_height}") {
    return splitLines(TmuxText({"list-clients", "-F", format}));
  }

  std::string Status(const std::string& session) const {
    return TmuxText({"show-options", "-t", "=" + session + ":", "-v", "status"});
  }

  std::string SessionId(const std::string& session) const {
    return TmuxText({"display-message", "-p", "-t", "=" + session + ":", "#{session_id}"});
  }

  // The log lines other than the connection's own, without their time stamps.
  std::vector<std::string> HandlerLogLines() const {
    const size_t stamp = logging::Timestamp().size();
    std::vector<std::string> lines;
    for (const auto& l : logs_.Lines()) {
      if (l.find("Connecting to ") == std::string::npos) lines.push_back(l.substr(stamp));
    }
    return lines;
  }

  std::shared_ptr<standin::Conn> conn_;
  int syncs_ = 0;
};

// ---- session_create ----

struct CreateCase {
  std::string label;
  bool existing;        // tmb-w is there before the request
  std::string payload;  // of the session_create message
};

class CreateTest : public DispatchTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateTest, MakesTheSessionWithoutStatusLineAndSendsTheList) {
  const auto& c = GetParam();
  std::string idBefore;
  if (c.existing) {
    ASSERT_FALSE(tmux_.NewSession("tmb-w"));
    idBefore = SessionId("tmb-w");
    ASSERT_FALSE(idBefore.empty());
  }
  Connect();
  Send(R"({"type":"session_create","payload":)" + c.payload + "}");

  EXPECT_EQ(NextList(), R"({"sessions":[{"name":"w","window":"0"}]})");
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-w"});
  EXPECT_EQ(Status("tmb-w"), "off\n");
  if (c.existing) {
    EXPECT_EQ(SessionId("tmb-w"), idBefore);
  }
  EXPECT_EQ(HandlerLogLines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateTest,
    ::testing::Values(CreateCase{"NoCommand", false, R"({"name":"w"})"},
                      CreateCase{"WithCommand", false, R"({"name":"w","command":"echo hi"})"},
                      CreateCase{"Existing", true, R"({"name":"w","command":"echo hi"})"}),
    [](const auto& info) { return info.param.label; });

TEST_F(DispatchTest, SessionWithACommandKeepsAShellAfterTheCommand) {
  Connect();
  Send(R"({"type":"session_create","payload":{"name":"w","command":"echo hi"}})");
  NextList();
  auto pane = [&] { return TmuxText({"capture-pane", "-p", "-t", "=tmb-w:"}); };
  ASSERT_TRUE(WaitUntil([&] { return pane().find("hi\n") != std::string::npos; })) << pane();
  // The quotes keep the typed line apart from what the shell prints.
  ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-w:", "echo st''ay", "Enter"}));
  EXPECT_TRUE(WaitUntil([&] { return pane().find("\nstay\n") != std::string::npos; })) << pane();
}

TEST_F(DispatchTest, RefusedNamesCreateNothingSendNothingAndRunNothing) {
  const std::string ran = tmux_.Dir() + "/ran";
  const std::string expanded = tmux_.Dir() + "/expanded";
  const std::vector<std::string> names = {"a:b", "a.b", "a\nb", "new;",
                                          "#(touch " + expanded + ")"};
  Connect();
  for (const auto& name : names) {
    Send(encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{name, "touch " + ran}));
  }
  // A name that is accepted: its list must be the first message, and its command, once run,
  // shows that the others had their chance to run too.
  const std::string mark = tmux_.Dir() + "/mark";
  Send(encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{"ok", "touch " + mark}));

  EXPECT_EQ(NextListNames(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(WaitUntil([&] { return fileExists(mark); }));
  EXPECT_FALSE(fileExists(ran));
  EXPECT_FALSE(fileExists(expanded));
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-ok"});
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(logs_.Count("Failed to create session " + logging::PeerText(name) +
                          ": invalid session name "),
              1);
  }
  EXPECT_EQ(HandlerLogLines().size(), names.size());
}

// ---- session_close ----

struct CloseCase {
  std::string label;
  std::vector<std::string> present;    // tmux sessions before the request
  std::string name;                    // in the session_close message
  std::vector<std::string> remaining;  // tmux sessions afterwards
  std::string logged;                  // the whole log text, or empty when nothing is logged
};

class CloseTest : public DispatchTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, KillsOnlyTheExactSessionAndAlwaysSendsTheList) {
  const auto& c = GetParam();
  for (const auto& s : c.present) ASSERT_FALSE(tmux_.NewSession(s));
  Connect();
  Send(encode(protocol::TypeSessionClose, protocol::SessionClosePayload{c.name}));

  std::vector<std::string> listed;
  for (const auto& s : c.remaining) listed.push_back(s.substr(4));
  EXPECT_EQ(NextListNames(), listed);
  EXPECT_EQ(tmux_.SessionNames(), c.remaining);
  EXPECT_EQ(HandlerLogLines(),
            c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTest,
    ::testing::Values(
        CloseCase{"Existing", {"tmb-v", "tmb-w"}, "w", {"tmb-v"}, ""},
        CloseCase{"Missing", {"tmb-w"}, "x", {"tmb-w"}, "Failed to close session x: exit status 1"},
        CloseCase{"PrefixIsNotATarget",
                  {"tmb-abc"},
                  "a",
                  {"tmb-abc"},
                  "Failed to close session a: exit status 1"},
        CloseCase{"PatternIsNotATarget",
                  {"tmb-abc"},
                  "*",
                  {"tmb-abc"},
                  "Failed to close session *: exit status 1"},
        // tmux would end the command at "tmb-a;" and kill tmb-a.
        CloseCase{"FinalSemicolonIsRefused",
                  {"tmb-a"},
                  "a;",
                  {"tmb-a"},
                  "Failed to close session a;: invalid session name \"tmb-a;\": tmux ends a "
                  "command at an argument ending in ';'"}),
    [](const auto& info) { return info.param.label; });

// ---- what the relay says, in the log and on the console ----

// Text from the relay is escaped and cut wherever it is shown: it cannot set the operator's
// terminal title, forge a log line, or flood the log.
TEST_F(DispatchTest, RelayTextIsEscapedAndCutInTheLogAndOnTheConsole) {
  Connect();
  Send(encode(protocol::TypeBridgeReady, protocol::BridgeReadyPayload{"m", "lap\x1b]0;PWNED\x07"}));
  EXPECT_TRUE(logs_.WaitOut("Registered as: lap\\x1b]0;PWNED\\a\n", 5s)) << logs_.Out();

  const std::string huge = std::string(60000, 'n') + "\n2099/01/01 00:00:00 Connected";
  for (int i = 0; i < 20; ++i) {
    Send(encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{huge + ":", ""}));
  }
  WaitHandled();
  EXPECT_EQ(logs_.Count("Failed to create session " + std::string(256, 'n') +
                        " [... 59775 more bytes]: invalid session name \"" + std::string(234, 'n') +
                        " [... "),
            20);

  ASSERT_TRUE(conn_->Close(4000, "bye\n2099/01/01 00:00:00 Connected to attacker"));
  EXPECT_TRUE(logs_.WaitLog(
      "Read error: websocket: close 4000: bye\\n2099/01/01 00:00:00 Connected to attacker", 5s));
  for (const auto& line : logs_.Lines()) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 100);
    EXPECT_EQ(line.find_first_of("\n\r\x1b\x07"), std::string::npos) << line.substr(0, 100);
  }
}

// ---- messages that do nothing, and payloads that do not decode ----

TEST_F(DispatchTest, IgnoredMessagesChangeNothingAndLogNothing) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  const std::vector<std::string> ignored = {
      // "echo UNATT\r", for a session that is not attached
      R"({"type":"input","payload":{"session":"w","data":"ZWNobyBVTkFUVA0="}})",
      R"({"type":"resize","payload":{"session":"w","cols":100,"rows":40}})",
      // input of no bytes for the empty name; resize for it
      R"({"type":"input"})",
      R"({"type":"resize"})",
      R"({"type":"Input","payload":{"session":"w","data":"ZWNobyBVTkFUVA0="}})",
      R"({"type":"Session_Create","payload":{"name":"u"}})",
      R"({"type":"detach","payload":{"session":"w"}})",
      R"({"type":"no_such_type","payload":{"name":"u"}})",
  };
  for (const auto& m : ignored) Send(m);
  WaitHandled();

  EXPECT_EQ(HandlerLogLines(), std::vector<std::string>{});
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-w"});
  EXPECT_EQ(Clients(), std::vector<std::string>{});
  // Nothing was sent before the list of this request.
  Send(R"({"type":"session_create","payload":{"name":"ok"}})");
  EXPECT_EQ(NextListNames(), (std::vector<std::string>{"ok", "w"}));
}

TEST_F(DispatchTest, HandlersRunWithWhatThePayloadDecodedTo) {
  Connect();
  // The command has the wrong type: the session is made without one.
  Send(R"({"type":"session_create","payload":{"name":"dec","command":5}})");
  EXPECT_EQ(NextListNames(), std::vector<std::string>{"dec"});
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-dec"});
  // No payload: closing the empty name, which tmux does not have.
  Send(R"({"type":"session_close"})");
  EXPECT_EQ(NextListNames(), std::vector<std::string>{"dec"});
  EXPECT_EQ(logs_.Count("Failed to close session : exit status 1"), 1);
}

// ---- attached terminals ----

TEST_F(DispatchTest, InputAndResizeReachTheAttachedTerminal) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  Send(attachMessage("w"));
  ASSERT_TRUE(WaitUntil([&] { return Clients() == std::vector<std::string>{"80x24"}; }))
      << ::testing::PrintToString(Clients());

  // "echo WRONG\r" under a type in other letter case, then "echo MARK\r": both the typed line
  // and the command's output show MARK, and WRONG, had it been typed, would have come first.
  Send(R"({"type":"Input","payload":{"session":"w","data":"ZWNobyBXUk9ORw0="}})");
  Send(R"({"type":"input","payload":{"session":"w","data":"ZWNobyBNQVJLDQ=="}})");
  std::string seen;
  EXPECT_TRUE(WaitOutput("w", "MARK", 2, seen)) << seen;
  EXPECT_EQ(seen.find("WRONG"), std::string::npos) << seen;

  Send(R"({"type":"resize","payload":{"session":"w","cols":100,"rows":40}})");
  EXPECT_TRUE(WaitUntil([&] { return Clients() == std::vector<std::string>{"100x40"}; }))
      << ::testing::PrintToString(Clients());
  // The columns do not decode; the rows still reach the terminal.
  Send(R"({"type":"resize","payload":{"session":"w","cols":"x","rows":30}})");
  EXPECT_TRUE(WaitUntil([&] {
    return Clients("#{client_height}") == std::vector<std::string>{"30"};
  })) << ::testing::PrintToString(Clients());
  EXPECT_EQ(HandlerLogLines(), std::vector<std::string>{});
}

// Typing goes straight to an attached terminal, but not past the work it must follow: keystrokes
// sent right behind the attach that gives the session its terminal reach that terminal, and a
// size sent right behind an attach that resizes before its replay is the size that stays.
TEST_F(DispatchTest, TypingRightBehindAnAttachFollowsIt) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  Send(attachMessage("w"));
  // "echo MARK\r"
  Send(R"({"type":"input","payload":{"session":"w","data":"ZWNobyBNQVJLDQ=="}})");
  std::string seen;
  EXPECT_TRUE(WaitOutput("w", "MARK", 2, seen)) << seen;

  // Both in one write, so that the size is read while the attach is still under way.
  ASSERT_TRUE(conn_->SendRaw(
      standin::MakeFrame(standin::kOpText,
                         encode(protocol::TypeAttach, protocol::AttachPayload{"", "w", 100, 40})) +
      standin::MakeFrame(standin::kOpText,
                         R"({"type":"resize","payload":{"session":"w","cols":70,"rows":20}})")));
  WaitHandled();
  EXPECT_TRUE(WaitUntil([&] { return Clients() == std::vector<std::string>{"70x20"}; }))
      << ::testing::PrintToString(Clients());
  EXPECT_EQ(HandlerLogLines(), std::vector<std::string>{});
}

TEST_F(DispatchTest, EndOfConnectionClosesAttachedTerminalsAndKeepsTheSessions) {
  ASSERT_FALSE(tmux_.NewSession("tmb-v"));
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  Send(attachMessage("v"));
  Send(attachMessage("w"));
  ASSERT_TRUE(WaitUntil([&] { return Clients().size() == 2; }));
  std::vector<pid_t> pids;
  for (const auto& p : Clients("#{client_pid}")) pids.push_back(std::stoi(p));

  ASSERT_TRUE(conn_->Drop());
  EXPECT_TRUE(WaitUntil([&] { return Clients().empty(); })) << ::testing::PrintToString(Clients());
  for (pid_t pid : pids) EXPECT_TRUE(WaitUntil([&] { return processGone(pid); })) << pid;
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-v", "tmb-w"}));

  // The relay must attach again on the new connection, and the terminal works as before.
  TakeConnection();
  Send(attachMessage("w"));
  EXPECT_TRUE(WaitUntil([&] { return Clients() == std::vector<std::string>{"80x24"}; }))
      << ::testing::PrintToString(Clients());
  Send(R"({"type":"input","payload":{"session":"w","data":"ZWNobyBNQVJLDQ=="}})");
  std::string seen;
  EXPECT_TRUE(WaitOutput("w", "MARK", 2, seen)) << seen;
}

// ---- registration and shutdown ----

TEST_F(DispatchTest, ShutdownEndsTheRunOnceAndClosesAttachedTerminals) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  Send(attachMessage("w"));
  ASSERT_TRUE(WaitUntil([&] { return Clients().size() == 1; }));
  Send(R"({"type":"bridge_ready","payload":{"machine_id":"m1","machine_name":"laptop"}})");
  // Both in one write: the first may end the connection before a second write could be made.
  const std::string shutdown =
      standin::MakeFrame(standin::kOpText, R"({"type":"bridge_shutdown"})");
  ASSERT_TRUE(conn_->SendRaw(shutdown + shutdown));

  ASSERT_TRUE(Returned(5s));
  EXPECT_TRUE(conn_->WaitDisconnected(10s));
  EXPECT_EQ(logs_.Out(), "Connected!\nRegistered as: laptop\n");
  const auto shutdowns = logs_.Count("Received shutdown command from server, exiting...");
  EXPECT_TRUE(shutdowns == 1 || shutdowns == 2) << shutdowns;
  // The log holds the shutdown lines and, from the output reader, the end of the terminal.
  for (const auto& l : HandlerLogLines()) {
    EXPECT_TRUE(l.find("Received shutdown command") != std::string::npos ||
                l.find("PTY read error for w: ") != std::string::npos)
        << l;
  }
  EXPECT_TRUE(WaitUntil([&] { return Clients().empty(); })) << ::testing::PrintToString(Clients());
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-w"});
  EXPECT_EQ(relay_.Connections(), 1u);
}

}  // namespace
