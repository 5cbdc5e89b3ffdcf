// The bad-input fixture: the settling mark, log and console differences, tmux clients and
// terminal sizes.
#include "input_fixture.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "logging/peer_text.hpp"
#include "support/tmux/wait.hpp"

namespace input {
namespace {

// Drives the bridge from the relay's end and turns its reactions into values a test can compare.
// Connect starts the client and sets the log and console baselines, the test sends messages, and
// Settle adds a marker session to learn when they have been handled, then returns what came since
// the baselines and moves them on. The tmux helpers look at the same events from the other side,
// by asking the private server for its clients or the kernel for a terminal's size. Connect or
// TakeConnection must come before any sending, since both set the connection that Send and Settle
// use.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // A final newline adds no empty line, but blank lines in between stay: "a\n\nb\n" gives "a",
    // "" and "b".
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::vector<std::string> listNames(const std::string& payload) {
  protocol::Message msg{std::string(protocol::TypeSessionList), payload};
  protocol::SessionListPayload list;
  std::vector<std::string> names;
  // A payload that does not parse counts as a list without names, so Settle never takes it for the
  // list that shows its mark.
  if (msg.ParsePayload(list)) return names;
  for (const auto& s : list.Sessions.value_or(std::vector<protocol::SessionInfo>{})) {
    names.push_back(s.Name);
  }
  return names;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

}  // namespace

void PrintTo(const Effects& e, std::ostream* os) {
  *os << "{sent: " << ::testing::PrintToString(e.sent)
      << ", logged: " << ::testing::PrintToString(e.logged)
      << ", console: " << ::testing::PrintToString(e.console) << "}";
}

std::string Raw(std::string_view type, std::string_view payload) {
  // Neither part is escaped or checked, which lets a test send an unknown type or spell the
  // payload's JSON in its own way.
  std::string text = "{\"type\":\"";
  text += type;
  text += '"';
  if (!payload.empty()) {
    text += ",\"payload\":";
    text += payload;
  }
  text += '}';
  return text;
}

std::string KernelSize(const std::string& tty) {
  // O_NOCTTY keeps the test process from taking the terminal as its controlling one.
  int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  winsize ws{};
  int rc = ::ioctl(fd, TIOCGWINSZ, &ws);
  ::close(fd);
  if (rc != 0) return {};
  return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string RecorderCommand(const std::string& path) {
  // Raw mode has to be set before cat starts, or the terminal would still edit lines and act on
  // control characters. The path stands in single quotes, so it must not hold one itself.
  return "stty raw -echo; exec cat > '" + path + "'";
}

void InputTest::SetUp() {
  ASSERT_FALSE(relay_.Start()) << "stand-in did not start";
  // A server with no session stays up, so that listing an empty server is not a failure.
  ASSERT_FALSE(tmux_.StartServer());
}

void InputTest::Connect() {
  // The baselines are taken after the hello and its console line, so the first Settle does not
  // report the start. A test that calls TakeConnection itself leaves them alone and sees the
  // reconnect in its next Settle.
  Start(relay_.Url());
  TakeConnection();
  // What the bridge does from here on is what the test is about.
  logsSeen_ = logs_.Lines().size();
  consoleSeen_ = logs_.Out().size();
}

void InputTest::TakeConnection() {
  conn_ = relay_.Accept(5s);
  ASSERT_TRUE(conn_) << "no connection";
  auto hello = NextMessage(*conn_);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->Type, protocol::TypeBridgeHello);
  // The console line follows the hello; it belongs to this connection, not to what comes next.
  ++connections_;
  // The console text is counted from the start of the test, so a second connection needs two such
  // lines; the first one's line alone would not do.
  ASSERT_TRUE(support::WaitUntil([&] {
    return count(logs_.Out(), "Connected!\n") >= connections_;
  })) << logs_.Out();
}

void InputTest::Send(const std::string& text) {
  ASSERT_TRUE(conn_->Send(text)) << text;
}

void InputTest::SendBinary(const std::string& data) {
  ASSERT_TRUE(conn_->SendBinary(data)) << data;
}

Effects InputTest::Settle() {
  const std::string mark = "mark-" + std::to_string(++marks_);
  // A registration is carried out once everything sent before it has been, whatever sessions
  // that was about; its console line marks that moment.
  const std::string registered = "Registered as: " + mark + "\n";
  Send(Encode(protocol::TypeBridgeReady, protocol::BridgeReadyPayload{"m", mark}));
  if (!logs_.WaitOut(registered, 20s)) ADD_FAILURE() << "the bridge did not register " << mark;
  // Then the mark's session: the list of its creation is the first message after every message
  // the work before it sent.
  Send(Encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{mark, ""}));
  Send(Encode(protocol::TypeSessionClose, protocol::SessionClosePayload{mark}));

  Effects e;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool marked = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto msg = left > 0ms ? NextMessage(*conn_, left) : std::nullopt;
    if (!msg) {
      ADD_FAILURE() << "the bridge did not answer the mark " << mark;
      break;
    }
    if (msg->Type == protocol::TypeOutput) continue;
    const bool isList = msg->Type == protocol::TypeSessionList;
    if (!marked) {
      if (isList && contains(listNames(msg->Payload), mark)) {
        marked = true;
        continue;
      }
      e.sent.push_back(msg->Type + " " + msg->Payload);
      continue;
    }
    // The list of the mark's close ends it.
    EXPECT_TRUE(isList) << msg->Type << " " << msg->Payload;
    if (isList) break;
  }

  const size_t stamp = logging::Timestamp().size();
  const auto lines = logs_.Lines();
  for (size_t i = logsSeen_; i < lines.size(); ++i) {
    const std::string text = lines[i].substr(stamp);
    if (text.starts_with("PTY read error for ")) continue;
    e.logged.push_back(text);
  }
  logsSeen_ = lines.size();
  const std::string out = logs_.Out();
  e.console = out.substr(std::min(consoleSeen_, out.size()));
  consoleSeen_ = out.size();
  if (auto at = e.console.find(registered); at != std::string::npos) {
    e.console.erase(at, registered.size());
  }
  return e;
}

int InputTest::ReaderEnds(const std::string& session) const {
  const size_t stamp = logging::Timestamp().size();
  int n = 0;
  for (const auto& l : logs_.Lines()) {
    // The name goes through PeerText because the log shows it in that form; each matching line
    // adds one.
    n += l.substr(stamp).starts_with("PTY read error for " + logging::PeerText(session) + ": ");
  }
  return n;
}

std::vector<TmuxClient> InputTest::Clients() const {
  // Names tmux keeps for a session never hold a tab: control characters are refused.
  auto out = tmux_.TmuxOutput(
      {"list-clients", "-F", "#{session_name}\t#{client_tty}\t#{client_width}x#{client_height}"});
  std::vector<TmuxClient> clients;
  if (!out) return clients;
  for (const auto& line : splitLines(*out)) {
    size_t a = line.find('\t');
    size_t b = line.find('\t', a + 1);
    // Without a first tab, a + 1 wraps to 0 and the second search is harmless, so both results can
    // be checked together here.
    if (a == std::string::npos || b == std::string::npos) continue;
    clients.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return clients;
}

std::vector<TmuxClient> InputTest::ClientsOf(const std::string& session) const {
  std::vector<TmuxClient> of;
  for (auto& c : Clients()) {
    // Comparing whole names here avoids tmux's target matching, where a name can also match as a
    // prefix or pattern.
    if (c.session == session) of.push_back(std::move(c));
  }
  return of;
}

std::optional<TmuxClient> InputTest::WaitClient(const std::string& session) {
  std::vector<TmuxClient> of;
  // Two clients do not satisfy the wait either. The lambda stores its latest listing in the outer
  // vector, so the client returned is the one that ended the wait.
  if (!support::WaitUntil([&] { return (of = ClientsOf(session)).size() == 1; }, 10s)) {
    return std::nullopt;
  }
  return of.front();
}

std::string InputTest::PaneCommand(const std::string& session) const {
  auto out = tmux_.TmuxOutput(
      {"display-message", "-p", "-t", "=" + session + ":", "#{pane_current_command}"});
  return out ? *out : "";
}

void InputTest::NewRecorder(const std::string& session, const std::string& file) {
  // The name is given to tmux as it is, so a session meant for the bridge needs its "tmb-" here,
  // while AttachReady takes the name without it.
  ASSERT_FALSE(tmux_.Tmux({"new-session", "-d", "-s", session, RecorderCommand(file)}));
  // The file is made once the terminal is raw, right before cat starts reading.
  ASSERT_TRUE(support::WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0; }, 10s))
      << PaneCommand(session);
}

void InputTest::AttachReady(const std::string& name) {
  Send(Encode(protocol::TypeAttach, protocol::AttachPayload{"m", name, 80, 24}));
  ASSERT_TRUE(WaitClient("tmb-" + name)) << "no client for " << name;
}

}  // namespace input
