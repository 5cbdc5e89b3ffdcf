// The real relay serving the real bridge, with signed-in pages played by WebSocket clients: the
// whole path from a sign-in to a tmux pane and back, the machine going away and coming back,
// and what the relay refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_run.hpp"
#include "page_helpers.hpp"
#include "protocol/base64.hpp"
#include "serve_fixture.hpp"
#include "support/standin/pki.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using servetest::Base64;
using servetest::HasSession;
using servetest::Message;
using servetest::Online;
using servetest::Page;
using servetest::Str;
namespace json = boost::json;

// Drives a running relay from both ends: real bridges attached to a private tmux server on one
// side, and Page clients with a sign-in cookie on the other. The fixture adds users and a machine,
// then starts the relay; tests start a bridge, open pages and wait for messages, screen text or
// log lines. Requests name the machine by its id and the session without the "tmb-" it carries in
// tmux. Calls such as Send, Open and Connect return an error, so false means success. The TLS test
// at the end builds the same setup by hand.
const std::string kAlicePassword = "alice-Pw-4f1d never logged";
// Both passwords are long, unusual texts because one test searches the log and the data files for
// them. A short common word could turn up there by chance.
const std::string kBobPassword = "bob-Pw-77a0 never logged";

// What the kernel holds of the loopback connection between the relay's port and a page's: the
// relay's side has sent and not had acknowledged, plus what the page has received and not read.
// Null once the relay's side is no longer an established connection.
std::optional<std::size_t> kernelHeld(std::uint16_t relayPort, std::uint16_t pagePort) {
  auto address = [](std::uint16_t port) {
    char text[16];
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    return std::string(text);
  };
  const std::string relayEnd = address(relayPort), pageEnd = address(pagePort);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  std::optional<std::size_t> sent;
  std::size_t received = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    if (local == relayEnd && remote == pageEnd && state == "01")
      sent = std::stoul(queues.substr(0, colon), nullptr, 16);
    if (local == pageEnd && remote == relayEnd)
      received = std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  if (!sent) return std::nullopt;
  return *sent + received;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmux_.StartServer());
    relay_.AddUser("alice", kAlicePassword);
    relay_.AddUser("bob", kBobPassword);
    // The owner must exist first: the relay refuses a machine for an unknown user.
    token_ = relay_.AddMachine("box", "alice");
    relay_.Start();
  }

  std::unique_ptr<faults::Child> startBridge(const std::string& token) {
    auto bridge = faults::StartBridge(relay_.URL(), token, faults::BridgeEnv());
    // Returns only after the bridge has reported its registration or 15 s have passed. A failure
    // is recorded and the bridge still returned, since the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s))
        << bridge->Text(faults::Stream::Err);
    return bridge;
  }

  // A page of the user, signed in, with its first machine list read; with small kernel buffers,
  // what it does not read waits at the relay. With binary it takes output in binary messages.
  std::unique_ptr<Page> page(const std::string& user, const std::string& password,
                             bool smallBuffers = false, bool binary = false) {
    auto cookie = servetest::SignIn(relay_.Port(), user, password);
    EXPECT_TRUE(cookie);
    auto p = std::make_unique<Page>();
    EXPECT_FALSE(p->Open(relay_, cookie.value_or(""), std::nullopt, "", smallBuffers, binary));
    EXPECT_TRUE(p->WaitType("hello"));
    EXPECT_TRUE(p->WaitType("machines"));
    return p;
  }

  // Waits until the page shows the machine in the given state.
  bool waitMachine(Page& p, const std::string& name,
                   const std::function<bool(const json::object*)>& state,
                   std::chrono::milliseconds limit = 15s) {
    // The state may hold already, and then no further message need come, so it is checked before
    // waiting. After that it is tested again as messages arrive, against the page's own list and
    // not the message itself.
    if (state(p.Machine(name))) return true;
    return p.WaitFor([&](const json::object&) { return state(p.Machine(name)); }, limit)
        .has_value();
  }

  std::string paneSize(const std::string& session) {
    // The equals sign makes tmux match the name exactly and not by prefix. For "work" the target
    // is "=tmb-work:" and the answer a line such as "100x30", cut at its line feed.
    auto out = tmux_.TmuxOutput(
        {"display", "-p", "-t", "=tmb-" + session + ":", "#{window_width}x#{window_height}"});
    return out ? out->substr(0, out->find('\n')) : "";
  }

  // The flow-control tests below, for pages that take JSON and for pages that take binary.
  void slowPageFallsBehind(bool binary);
  void largeReplayReachesAHeldPage(bool binary);

  support::PrivateTmux tmux_;
  servetest::Relay relay_;
  std::string token_;
};

TEST_F(Serve, SignInOpenTypeResizeAndASecondViewer) {
  servetest::HttpReply reply;
  EXPECT_FALSE(servetest::SignIn(relay_.Port(), "alice", "wrong", &reply));
  EXPECT_EQ(reply.status, 401u);
  EXPECT_NE(reply.body.find("Wrong user or password"), std::string::npos);
  EXPECT_FALSE(servetest::SignIn(relay_.Port(), "nobody", "wrong", &reply));
  EXPECT_EQ(reply.status, 401u);
  ASSERT_TRUE(servetest::SignIn(relay_.Port(), "alice", kAlicePassword, &reply));
  const std::string& cookie = reply.headers["set-cookie"];
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;  // plain HTTP here

  auto bridge = startBridge(token_);
  auto alice = page("alice", kAlicePassword);
  ASSERT_TRUE(waitMachine(*alice, "box", Online));
  const json::object& box = *alice->Machine("box");
  const std::string id = Str(box, "id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(Str(box, "version"), "0.5.1");
  EXPECT_EQ(Str(box, "os"), "linux");

  ASSERT_FALSE(alice->Send(
      Message("session_create", {{"machine", id}, {"name", "work"}, {"command", "sh"}})));
  ASSERT_TRUE(waitMachine(*alice, "box", [](auto m) { return HasSession(m, "work"); }));
  ASSERT_TRUE(tmux_.HasSession("tmb-work"));

  ASSERT_FALSE(alice->Send(
      Message("open", {{"machine", id}, {"session", "work"}, {"cols", 100}, {"rows", 30}})));
  ASSERT_TRUE(alice->WaitType("reset"));
  ASSERT_FALSE(alice->Send(Message(
      "input", {{"machine", id}, {"session", "work"}, {"data", Base64("echo vell$((6*7))\r")}})));
  EXPECT_TRUE(alice->WaitOutput(id, "work", "vell42")) << alice->Output(id, "work");
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "100x30"; }, 10s))
      << paneSize("work");

  ASSERT_FALSE(alice->Send(
      Message("resize", {{"machine", id}, {"session", "work"}, {"cols", 90}, {"rows", 25}})));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "90x25"; }, 10s))
      << paneSize("work");

  // A second viewer gets the screen, and both see what either types.
  auto second = page("alice", kAlicePassword);
  ASSERT_FALSE(second->Send(
      Message("open", {{"machine", id}, {"session", "work"}, {"cols", 80}, {"rows", 24}})));
  ASSERT_TRUE(second->WaitType("reset"));
  EXPECT_TRUE(second->WaitOutput(id, "work", "vell42")) << second->Output(id, "work");
  // The newcomer has not typed: the size is still the first viewer's.
  EXPECT_EQ(paneSize("work"), "90x25");
  ASSERT_FALSE(second->Send(Message(
      "input", {{"machine", id}, {"session", "work"}, {"data", Base64("echo two$((1+1))\r")}})));
  EXPECT_TRUE(second->WaitOutput(id, "work", "two2"));
  EXPECT_TRUE(alice->WaitOutput(id, "work", "two2")) << alice->Output(id, "work");
  // Who typed last decides the size.
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "80x24"; }, 10s))
      << paneSize("work");

  ASSERT_FALSE(alice->Send(Message("session_close", {{"machine", id}, {"name", "work"}})));
  EXPECT_TRUE(alice->WaitType("ended"));
  EXPECT_TRUE(
      waitMachine(*alice, "box", [](auto m) { return Online(m) && !HasSession(m, "work"); }));
  EXPECT_FALSE(tmux_.HasSession("tmb-work"));
}

TEST_F(Serve, PagesAreToldTheSizeAndTheNextPageTakesOverWhenTheDriversSocketGoes) {
  auto bridge = startBridge(token_);
  auto desk = page("alice", kAlicePassword);
  ASSERT_TRUE(waitMachine(*desk, "box", Online));
  const std::string id = Str(*desk->Machine("box"), "id");
  ASSERT_FALSE(desk->Send(
      Message("session_create", {{"machine", id}, {"name", "share"}, {"command", "sh"}})));
  ASSERT_TRUE(waitMachine(*desk, "box", [](auto m) { return HasSession(m, "share"); }));
  auto sizeIs = [&](int cols, int rows, bool yours) {
    return [=](const json::object& m) {
      return Str(m, "type") == "size" && Str(m, "session") == "share" &&
             m.at("cols").as_int64() == cols && m.at("rows").as_int64() == rows &&
             m.at("yours").as_bool() == yours;
    };
  };
  ASSERT_FALSE(desk->Send(
      Message("open", {{"machine", id}, {"session", "share"}, {"cols", 120}, {"rows", 40}})));
  ASSERT_TRUE(desk->WaitFor(sizeIs(120, 40, true)));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("share") == "120x40"; }, 10s))
      << paneSize("share");

  auto phone = page("alice", kAlicePassword);
  ASSERT_FALSE(phone->Send(
      Message("open", {{"machine", id}, {"session", "share"}, {"cols", 43}, {"rows", 31}})));
  // The newcomer learns the session's size before its replay.
  bool sizeFirst = false;
  ASSERT_TRUE(phone->WaitFor([&](const json::object& m) {
    if (sizeIs(120, 40, false)(m)) sizeFirst = true;
    return Str(m, "type") == "reset";
  }));
  EXPECT_TRUE(sizeFirst);
  ASSERT_FALSE(phone->Send(
      Message("input", {{"machine", id}, {"session", "share"}, {"data", Base64("true\r")}})));
  ASSERT_TRUE(phone->WaitFor(sizeIs(43, 31, true)));
  ASSERT_TRUE(desk->WaitFor(sizeIs(43, 31, false)));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("share") == "43x31"; }, 10s))
      << paneSize("share");

  // The phone's socket goes: the desktop's size counts at once.
  phone.reset();
  ASSERT_TRUE(desk->WaitFor(sizeIs(120, 40, true)));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("share") == "120x40"; }, 10s))
      << paneSize("share");

  // take_size makes a page's size count without typing; a bad one is refused with a reason.
  ASSERT_FALSE(desk->Send(
      Message("take_size", {{"machine", id}, {"session", "share"}, {"cols", 100}, {"rows", 33}})));
  ASSERT_TRUE(desk->WaitFor(sizeIs(100, 33, true)));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("share") == "100x33"; }, 10s))
      << paneSize("share");
  ASSERT_FALSE(desk->Send(
      Message("take_size", {{"machine", id}, {"session", "share"}, {"cols", 1001}, {"rows", 33}})));
  auto refused = desk->WaitType("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Str(*refused, "request"), "take_size");

  // Once nobody shows it, the next page to open the session sets its size afresh.
  desk.reset();
  auto later = page("alice", kAlicePassword);
  ASSERT_FALSE(later->Send(
      Message("open", {{"machine", id}, {"session", "share"}, {"cols", 90}, {"rows", 20}})));
  ASSERT_TRUE(later->WaitFor(sizeIs(90, 20, true)));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("share") == "90x20"; }, 10s))
      << paneSize("share");
}

TEST_F(Serve, AMachineGoesOfflineAndItsTerminalResumesWhenItReturns) {
  ASSERT_FALSE(tmux_.NewSession("tmb-keep"));
  auto bridge = startBridge(token_);
  auto alice = page("alice", kAlicePassword);
  ASSERT_TRUE(waitMachine(*alice, "box", [](auto m) { return HasSession(m, "keep"); }));
  const std::string id = Str(*alice->Machine("box"), "id");
  ASSERT_FALSE(alice->Send(
      Message("open", {{"machine", id}, {"session", "keep"}, {"cols", 80}, {"rows", 24}})));
  ASSERT_FALSE(alice->Send(
      Message("input",
              {{"machine", id}, {"session", "keep"}, {"data", Base64("echo before$((40+2))\r")}})));
  ASSERT_TRUE(alice->WaitOutput(id, "keep", "before42"));

  auto listed = relay_.Command({"machine", "list"}).second;
  EXPECT_NE(listed.find("online"), std::string::npos) << listed;

  bridge->Signal(SIGKILL);
  bridge->Wait(10s);
  ASSERT_TRUE(waitMachine(*alice, "box", [](auto m) { return m != nullptr && !Online(m); }));
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        return relay_.Command({"machine", "list"}).second.find("offline") != std::string::npos;
      },
      10s));
  auto m = alice->Machine("box");
  EXPECT_FALSE(m->at("last_seen").is_null());
  // Input for an offline machine is refused with a reason, not dropped in silence.
  ASSERT_FALSE(
      alice->Send(Message("input", {{"machine", id}, {"session", "keep"}, {"data", Base64("x")}})));
  auto refused = alice->WaitType("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Str(*refused, "message"), "the machine is offline");

  std::size_t resets = alice->Resets(id, "keep");
  bridge = startBridge(token_);
  ASSERT_TRUE(waitMachine(*alice, "box", Online));
  // The relay attaches again by itself; the screen is replayed after a reset.
  ASSERT_TRUE(
      alice->WaitFor([&](const json::object&) { return alice->Resets(id, "keep") > resets; }));
  EXPECT_TRUE(alice->WaitOutput(id, "keep", "before42")) << alice->Output(id, "keep");
  ASSERT_FALSE(alice->Send(Message(
      "input", {{"machine", id}, {"session", "keep"}, {"data", Base64("echo after$((2+3))\r")}})));
  EXPECT_TRUE(alice->WaitOutput(id, "keep", "after5")) << alice->Output(id, "keep");
}

// A page that stops reading falls behind once the relay holds more than the page's budget for it:
// its queued output is dropped and, when it reads again, it gets the screen afresh after a reset.
// The page that keeps reading is not held up, and the relay stays small. How far behind the slow
// page is follows from what the fast page received, less what the slow one read and what the
// kernel holds for it; output flows until then, however little of it a loaded tmux draws.
TEST_F(Serve, ASlowPageFallsBehindAndIsReplayedWithoutHoldingUpTheOthers) {
  slowPageFallsBehind(false);
}

// The same with pages that take their output in binary messages, which count toward the budget
// by their whole size as text messages do.
TEST_F(Serve, ASlowBinaryPageFallsBehindAndIsReplayedWithoutHoldingUpTheOthers) {
  slowPageFallsBehind(true);
}

void Serve::slowPageFallsBehind(bool binary) {
#ifdef FAULTS_SANITIZED
  // A sanitized bridge reads so slowly that tmux skips most of the drawing: too little output
  // reaches the relay to fill a page's budget. The plain build runs it.
  GTEST_SKIP() << "needs the output volume of an unsanitized bridge";
#endif
  // No scrollback: a replay is just the screen, and no output message is large.
  ASSERT_FALSE(tmux_.Tmux({"set-option", "-g", "history-limit", "0"}));
  ASSERT_FALSE(tmux_.NewSession("tmb-busy"));
  auto bridge = startBridge(token_);
  auto fast = page("alice", kAlicePassword, false, binary);
  auto slow = page("alice", kAlicePassword, true, binary);
  ASSERT_TRUE(waitMachine(*fast, "box", [](auto m) { return HasSession(m, "busy"); }));
  const std::string id = Str(*fast->Machine("box"), "id");
  for (Page* p : {fast.get(), slow.get()}) {
    ASSERT_FALSE(p->Send(
        Message("open", {{"machine", id}, {"session", "busy"}, {"cols", 200}, {"rows", 50}})));
    ASSERT_TRUE(p->WaitType("reset"));
  }
  // The slow page's open reset both pages; from then on every replay resets both at once, and
  // both are sent the same output between resets (replay n is what follows the nth reset).
  ASSERT_TRUE(fast->WaitFor([&](const json::object&) { return fast->Resets(id, "busy") == 2; }));
  const std::size_t fastStart = fast->Resets(id, "busy");
  const std::size_t slowStart = slow->Resets(id, "busy");
  auto replay = [&](const Page& p, std::size_t start) { return p.Resets(id, "busy") - start; };

  support::TempDir dir;
  const std::string stop = dir.Path() + "/stop";
  ASSERT_FALSE(fast->Send(
      Message("input", {{"machine", id},
                        {"session", "busy"},
                        {"data", Base64("while [ ! -e " + stop +
                                        " ]; do seq 1 100000; done; echo DONE$((20+1))\r")}})));

  // The relay queues at most its budget of output for a page: given more than that beyond what
  // the slow page read and what may be on the way to it, the relay must have dropped some.
  const std::size_t budget = 1024 * 1024 + 64 * 1024;  // the relay's, and its other messages
  const std::uint16_t slowPort = slow->Socket().LocalPort();
  std::optional<std::size_t> held = kernelHeld(relay_.Port(), slowPort);
  std::size_t largest = 0;  // the largest output message seen
  // On the way: what the kernel holds, the gathered write the relay's writer has taken from the
  // queue (up to 256 KiB and one message more, no longer counted in the budget), one message
  // being written, one half read.
  auto unseen = [&] { return held.value_or(0) + 256 * 1024 + 3 * largest + 4096; };
  // How much more the relay was given for the slow page than the page read, in the replay the
  // slow page is in (nothing yet of a later replay the fast page is in).
  auto ahead = [&] {
    if (replay(*fast, fastStart) != replay(*slow, slowStart)) return std::size_t{0};
    std::size_t f = fast->OutputMessageBytes(id, "busy"), s = slow->OutputMessageBytes(id, "busy");
    return f > s ? f - s : 0;
  };
  // A replay both pages have left, in which the slow page got more than its budget less: the
  // relay dropped output for it, and replayed it after.
  auto droppedIn = [&]() -> std::optional<std::size_t> {
    auto f = fast->OutputMessageBytesBeforeResets(id, "busy");
    auto s = slow->OutputMessageBytesBeforeResets(id, "busy");
    for (std::size_t n = 0; fastStart + n < f.size() && slowStart + n < s.size(); ++n) {
      if (f[fastStart + n] > s[slowStart + n] + budget) return n;
    }
    return std::nullopt;
  };

  // The slow page reads nothing now but, every 5 s, as much as lets the relay write to it again:
  // no write of the relay's waits near its 10 s deadline.
  std::optional<std::size_t> fellBehindIn;  // the replay it was shown to fall behind in
  std::size_t lastBytes = 0;
  long peakKiB = 0;
  auto sampled = std::chrono::steady_clock::now() - 1s;
  auto slowRead = std::chrono::steady_clock::now();
  const auto holdEnd = slowRead + 90s;
  while (held && !fellBehindIn && std::chrono::steady_clock::now() < holdEnd) {
    fast->WaitFor(
        [&](const json::object&) {
          std::size_t bytes = fast->OutputMessageBytes(id, "busy");
          if (bytes > lastBytes) largest = std::max(largest, bytes - lastBytes);
          lastBytes = bytes;
          auto now = std::chrono::steady_clock::now();
          if (now - sampled >= 100ms) {
            sampled = now;
            peakKiB = std::max(peakKiB, faults::ResidentKiB(relay_.Process().Pid()).value_or(0));
          }
          return now - slowRead >= 5s || ahead() > budget + unseen();
        },
        500ms);
    held = kernelHeld(relay_.Port(), slowPort);
    if (!held) break;
    if (ahead() > budget + unseen()) fellBehindIn = replay(*fast, fastStart);
    if (!fellBehindIn) fellBehindIn = droppedIn();
    if (fellBehindIn || std::chrono::steady_clock::now() - slowRead < 5s) continue;
    // Until the relay has passed on two more messages: what the page read plus what the kernel
    // holds has grown by as much.
    const std::size_t passedOn = slow->BytesRead() + *held;
    const auto readEnd = std::chrono::steady_clock::now() + 1s;
    while (held && slow->BytesRead() + *held < passedOn + 2 * largest &&
           std::chrono::steady_clock::now() < readEnd) {
      const std::size_t from = slow->BytesRead();
      slow->WaitFor([&](const json::object&) { return slow->BytesRead() >= from + largest; },
                    100ms);
      held = kernelHeld(relay_.Port(), slowPort);
    }
    slowRead = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(held) << "the relay cut the slow page off\n" << relay_.Log();
  ASSERT_TRUE(fellBehindIn) << "after 90 s: fast page bytes "
                            << fast->OutputMessageBytes(id, "busy") << ", slow page bytes "
                            << slow->OutputMessageBytes(id, "busy") << ", in the kernel " << *held
                            << ", replays " << replay(*fast, fastStart) << " and "
                            << replay(*slow, slowStart);
  EXPECT_LT(peakKiB, 64 * 1024) << "the relay's memory while one page did not read";

  // The output stops; the slow page reads again and is replayed (a later replay than the one it
  // fell behind in), and both pages end up showing the end. Neither is left unread for long.
  std::ofstream{stop}.close();
  bool fastDone = false, slowDone = false;
  const auto readEnd = std::chrono::steady_clock::now() + 60s;
  while (!(fastDone && slowDone) && std::chrono::steady_clock::now() < readEnd) {
    fastDone = fast->WaitOutput(id, "busy", "DONE21", 200ms);
    slowDone = slow->WaitOutput(id, "busy", "DONE21", 200ms);
  }
  EXPECT_TRUE(fastDone) << "fast page bytes " << fast->OutputMessageBytes(id, "busy");
  EXPECT_TRUE(slowDone) << "slow page bytes " << slow->OutputMessageBytes(id, "busy") << "\n"
                        << relay_.Log();
  EXPECT_GT(replay(*slow, slowStart), *fellBehindIn) << "the slow page was not replayed";
}

// A replay larger than a page's budget (a long scrollback) still goes to a page that has a little
// queued, its reset say, behind a write it has not taken yet. Dropped, it would cost another
// replay once the page caught up, and with it a reset of every viewer of that session.
TEST_F(Serve, ALargeReplayReachesAPageThatHasALittleQueued) {
  largeReplayReachesAHeldPage(false);
}

TEST_F(Serve, ALargeReplayReachesABinaryPageThatHasALittleQueued) {
  largeReplayReachesAHeldPage(true);
}

void Serve::largeReplayReachesAHeldPage(bool binary) {
  // Two sessions with about 1.6 MB of scrollback each, begun by a line to recognise.
  ASSERT_FALSE(tmux_.Tmux({"set-option", "-g", "history-limit", "50000"}));
  for (const std::string name : {"first", "second"}) {
    ASSERT_FALSE(tmux_.NewSession("tmb-" + name));
    ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-" + name + ":",
                             "echo top-$((40+2)); seq -f %080g 20000", "Enter"}));
  }
  for (const std::string name : {"first", "second"}) {
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          auto size = tmux_.TmuxOutput(
              {"display-message", "-p", "-t", "=tmb-" + name + ":", "#{history_size}"});
          return size && std::stol(*size) >= 19000;
        },
        60s))
        << name;
  }
  auto bridge = startBridge(token_);
  auto viewer = page("alice", kAlicePassword, false, binary);
  auto held = page("alice", kAlicePassword, true, binary);
  ASSERT_TRUE(waitMachine(*viewer, "box", [](auto m) { return HasSession(m, "second"); }));
  const std::string id = Str(*viewer->Machine("box"), "id");
  auto open = [&](Page& p, const std::string& session) {
    return p.Send(
        Message("open", {{"machine", id}, {"session", session}, {"cols", 100}, {"rows", 30}}));
  };
  ASSERT_FALSE(open(*viewer, "second"));
  ASSERT_TRUE(viewer->WaitOutput(id, "second", "top-42", 30s));

  // The held page reads nothing from here: the first session's replay is more than its kernel
  // buffers take, so the relay's write of it waits and whatever comes next is queued.
  ASSERT_FALSE(open(*held, "first"));
  const std::uint16_t heldPort = held->Socket().LocalPort();
  ASSERT_TRUE(support::WaitUntil(
      [&] { return kernelHeld(relay_.Port(), heldPort).value_or(0) >= 64 * 1024; }, 30s));
  // The second session's reset for the held page waits behind it, and its replay comes: the
  // viewer's copy of it shows that the relay has dealt with the held page's too.
  ASSERT_FALSE(open(*held, "second"));
  ASSERT_TRUE(
      viewer->WaitFor([&](const json::object&) { return viewer->Resets(id, "second") == 2; }, 30s));
  ASSERT_TRUE(viewer->WaitOutput(id, "second", "top-42", 30s));

  // The held page reads again: it gets the second session's screen from that replay, and the
  // viewer is not reset once more.
  EXPECT_TRUE(held->WaitOutput(id, "second", "top-42", 30s));
  ASSERT_FALSE(viewer->Send(Message(
      "input", {{"machine", id}, {"session", "second"}, {"data", Base64("echo sync$((3*3))\r")}})));
  EXPECT_TRUE(viewer->WaitOutput(id, "second", "sync9", 30s));
  EXPECT_EQ(viewer->Resets(id, "second"), 2u) << "the second session was replayed again";
  EXPECT_TRUE(held->WaitOutput(id, "second", "sync9", 30s));
}

TEST_F(Serve, OnlyTheOwnerReachesAMachine) {
  ASSERT_FALSE(tmux_.NewSession("tmb-mine"));
  auto bridge = startBridge(token_);
  auto alice = page("alice", kAlicePassword);
  ASSERT_TRUE(waitMachine(*alice, "box", [](auto m) { return HasSession(m, "mine"); }));
  const std::string id = Str(*alice->Machine("box"), "id");

  auto bob = page("bob", kBobPassword);
  EXPECT_TRUE(bob->Machines().empty());
  const std::pair<std::string, std::string> attempts[] = {
      {Message("open", {{"machine", id}, {"session", "mine"}, {"cols", 80}, {"rows", 24}}),
       "no such machine"},
      {Message("input", {{"machine", id}, {"session", "mine"}, {"data", Base64("touch x\r")}}),
       "that session is not open here"},
      {Message("resize", {{"machine", id}, {"session", "mine"}, {"cols", 10}, {"rows", 5}}),
       "that session is not open here"},
      {Message("session_create", {{"machine", id}, {"name", "bobs"}}), "no such machine"},
      {Message("session_close", {{"machine", id}, {"name", "mine"}}), "no such machine"},
      {Message("open", {{"machine", "0123456789abcdef0123456789abcdef"},
                        {"session", "mine"},
                        {"cols", 80},
                        {"rows", 24}}),
       "no such machine"},
  };
  for (const auto& [request, refusal] : attempts) {
    ASSERT_FALSE(bob->Send(request));
    auto answer = bob->WaitType("error");
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(Str(*answer, "message"), refusal) << request;
  }
  EXPECT_TRUE(tmux_.HasSession("tmb-mine"));
  EXPECT_FALSE(tmux_.HasSession("tmb-bobs"));
  EXPECT_TRUE(bob->Machines().empty());
  EXPECT_EQ(bob->Output(id, "mine"), "");
}

TEST_F(Serve, RefusesUnknownTokensRemovedMachinesBadCookiesAndOtherOrigins) {
  // A token of the right shape that is nobody's.
  standin::TestClient stranger;
  standin::TestClient::Options bridgeUpgrade;
  bridgeUpgrade.host = "127.0.0.1:" + std::to_string(relay_.Port());
  bridgeUpgrade.target = "/ws/bridge?token=" + std::string(43, 'A');
  EXPECT_TRUE(stranger.Connect(relay_.Port(), bridgeUpgrade, 10s));
  EXPECT_EQ(stranger.UpgradeStatus(), 401u);

  Page noCookie;
  EXPECT_TRUE(noCookie.Open(relay_, ""));
  EXPECT_EQ(noCookie.UpgradeStatus(), 401u);
  Page badCookie;
  EXPECT_TRUE(badCookie.Open(relay_, std::string(43, 'x')));
  EXPECT_EQ(badCookie.UpgradeStatus(), 401u);

  auto cookie = servetest::SignIn(relay_.Port(), "alice", kAlicePassword);
  ASSERT_TRUE(cookie);
  Page elsewhere;
  EXPECT_TRUE(elsewhere.Open(relay_, *cookie, "http://evil.example"));
  EXPECT_EQ(elsewhere.UpgradeStatus(), 403u);
  Page noOrigin;
  EXPECT_TRUE(noOrigin.Open(relay_, *cookie, ""));
  EXPECT_EQ(noOrigin.UpgradeStatus(), 403u);

  // Signed out: the cookie is worth nothing, like an expired one.
  auto out = servetest::Http(relay_.Port(), "POST", "/logout", "",
                             {{"Cookie", "vellicor_session=" + *cookie}});
  EXPECT_EQ(out.status, 204u);
  Page signedOut;
  EXPECT_TRUE(signedOut.Open(relay_, *cookie));
  EXPECT_EQ(signedOut.UpgradeStatus(), 401u);

  // A machine removed while its bridge is connected is cut off, and its token refused.
  auto bridge = startBridge(token_);
  relay_.RemoveMachine("box");
  EXPECT_TRUE(relay_.Process().WaitLine(
      faults::Stream::Err, "Closing the bridge of machine box: the machine was removed", 0, 30s))
      << relay_.Log();
  EXPECT_TRUE(relay_.Process().WaitLine(faults::Stream::Err, "unknown machine token", 0, 30s))
      << relay_.Log();
}

TEST_F(Serve, BadMessagesGetAnErrorAndEverythingCarriesOn) {
  auto alice = page("alice", kAlicePassword);
  const std::string bad[] = {
      "not json",
      "[1,2]",
      R"({"type":"launch","machine":"m"})",
      R"({"type":"open","machine":"m","session":"s","cols":"wide","rows":1})",
      R"({"type":"input","machine":"m","session":"s","data":"***"})",
      R"({"type":"open","machine":")" + std::string(300, 'm') +
          R"(","session":"s","cols":1,"rows":1})",
  };
  for (const auto& text : bad) {
    ASSERT_FALSE(alice->Send(text));
    auto answer = alice->WaitType("error");
    ASSERT_TRUE(answer) << text;
    EXPECT_FALSE(Str(*answer, "message").empty());
  }
  // Too large a message ends that socket (1009) and nothing else.
  ASSERT_FALSE(alice->Send(std::string(70 * 1024, ' ')));
  EXPECT_FALSE(alice->WaitType("never", 5s));
  EXPECT_EQ(alice->Socket().CloseCode(), 1009);
  EXPECT_EQ(servetest::Http(relay_.Port(), "GET", "/healthz").status, 200u);

  // A bridge that sends garbage is told nothing and kept; its hello still counts.
  std::string spare = relay_.AddMachine("spare", "alice");
  standin::TestClient fake;
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay_.Port());
  o.target = "/ws/bridge?token=" + spare;
  ASSERT_FALSE(fake.Connect(relay_.Port(), o, 10s));
  ASSERT_FALSE(fake.Write("{{{", false, 5s));
  ASSERT_FALSE(fake.Write(
      R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h","os":"linux","sessions":[]}})",
      false, 5s));
  auto ready = fake.Read(10s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find("\"machine_name\":\"spare\""), std::string::npos) << *ready;
  ASSERT_FALSE(
      fake.Write(R"({"type":"output","payload":{"session":"s","data":"%%%"}})", false, 5s));
  EXPECT_TRUE(
      relay_.Process().WaitLine(faults::Stream::Err, "Invalid message from the bridge", 0, 5s));
  auto again = page("alice", kAlicePassword);
  EXPECT_TRUE(waitMachine(*again, "spare", Online));
}

// Output whose data is not base64 as the decoder takes it is refused with the decoder's error, the
// bridge's connection carries on, and the next good output reaches the page byte for byte; text
// that decodes but is written otherwise (a line break) reaches it too.
TEST_F(Serve, MalformedOutputDataIsRefusedAndTheBridgeCarriesOn) {
  std::string token = relay_.AddMachine("spare", "alice");
  standin::TestClient fake;
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay_.Port());
  o.target = "/ws/bridge?token=" + token;
  ASSERT_FALSE(fake.Connect(relay_.Port(), o, 10s));
  ASSERT_FALSE(fake.Write(R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h",)"
                          R"("os":"linux","sessions":[{"name":"s"}]}})",
                          false, 5s));
  ASSERT_TRUE(fake.Read(10s));  // bridge_ready
  auto alice = page("alice", kAlicePassword);
  ASSERT_TRUE(waitMachine(*alice, "spare", [](auto m) { return HasSession(m, "s"); }));
  const std::string id = Str(*alice->Machine("spare"), "id");
  ASSERT_FALSE(alice->Send(
      Message("open", {{"machine", id}, {"session", "s"}, {"cols", 80}, {"rows", 24}})));
  auto attach = fake.Read(10s);
  ASSERT_TRUE(attach);
  EXPECT_NE(attach->find("\"attach\""), std::string::npos) << *attach;

  struct Case {
    std::string data;  // as JSON
    std::string error;
  };
  const Case cases[] = {
      {R"("%%%")", "data: invalid base64 at offset 0"},
      {R"("aGVsbG8")", "data: invalid base64 at offset 4"},
      {R"("aGV=bG8=")", "data: invalid base64 at offset 4"},
      {"42", "data: expected a string, got an integer"},
      {"\"" + std::string(4096, 'Q') + "*QQQ\"", "data: invalid base64 at offset 4096"},
  };
  std::size_t from = 0;
  for (const auto& c : cases) {
    ASSERT_FALSE(fake.Write(R"({"type":"output","payload":{"session":"s","data":)" + c.data + "}}",
                            false, 5s));
    auto line = relay_.Process().WaitLine(
        faults::Stream::Err, "Invalid message from the bridge of machine spare: output: " + c.error,
        from, 10s);
    ASSERT_TRUE(line) << c.error;
    from = *line + 1;
  }
  ASSERT_FALSE(
      fake.Write(R"({"type":"output","payload":{"session":"s","data":"Z29vZC0x"}})", false, 5s));
  ASSERT_FALSE(fake.Write(
      R"({"type":"output","payload":{"session":"s","data":"LWdv\r\nb2QtMg=="}})", false, 5s));
  ASSERT_TRUE(alice->WaitOutput(id, "s", "good-1-good-2", 10s)) << alice->Output(id, "s");
  EXPECT_EQ(alice->Output(id, "s"), "good-1-good-2");
}

// HEAD gets the headers GET would, with the length of the body it leaves out: a body sent anyway
// would be read as the start of the next response on the same connection.
TEST_F(Serve, HeadRequestsGetTheHeadersOfAGetAndNoBody) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), relay_.Port()});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(relay_.Port()) + "\r\n";
  // Answered in order on one connection: health, a page file, a refusal, then a GET.
  const std::vector<std::pair<std::string, unsigned>> heads = {
      {"/healthz", 200}, {"/", 200}, {"/api/me", 405}};
  std::string requests;
  for (const auto& [target, status] : heads)
    requests += "HEAD " + target + " HTTP/1.1\r\n" + host + "\r\n";
  requests += "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(requests));

  boost::beast::flat_buffer buffer;
  for (const auto& [target, status] : heads) {
    SCOPED_TRACE(target);
    http::response_parser<http::string_body> head;
    head.skip(true);  // what a client does for the answer to a HEAD request
    boost::system::error_code ec;
    http::read(sock, buffer, head, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(head.get().result_int(), status);
    EXPECT_NE(head.get()[http::field::content_length], "0");
    EXPECT_FALSE(head.get()[http::field::content_length].empty());
  }
  http::response<http::string_body> get;
  boost::system::error_code ec;
  http::read(sock, buffer, get, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(get.result_int(), 200u);
  EXPECT_EQ(get.body(), "ok\n");
  EXPECT_EQ(get[http::field::content_length], "3");
}

TEST_F(Serve, ASecondConnectionReplacesTheFirstOnceAMinute) {
  auto hello =
      R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h","os":"linux","sessions":null}})";
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay_.Port());
  o.target = "/ws/bridge?token=" + token_;
  standin::TestClient first, second, third;
  ASSERT_FALSE(first.Connect(relay_.Port(), o, 10s));
  ASSERT_FALSE(first.Write(hello, false, 5s));
  ASSERT_TRUE(first.Read(10s));  // bridge_ready
  // A bridge restarted while its old connection still looks alive gets in.
  ASSERT_FALSE(second.Connect(relay_.Port(), o, 10s));
  ASSERT_FALSE(second.Write(hello, false, 5s));
  ASSERT_TRUE(second.Read(10s));
  EXPECT_FALSE(first.Read(10s));
  EXPECT_EQ(first.CloseCode(), 4000);
  EXPECT_EQ(first.CloseReason(), "replaced by a newer connection of this machine");
  // A second machine with the same token would take turns for ever: refused instead.
  EXPECT_TRUE(third.Connect(relay_.Port(), o, 10s));
  EXPECT_EQ(third.UpgradeStatus(), 409u);
}

TEST_F(Serve, SignInFailuresAreLimitedAndSecretsStayOutOfLogsAndDisk) {
  servetest::HttpReply r;
  // A few wrong passwords are answered; then bob from this address must wait, even with the
  // right password, and is told how long.
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(servetest::SignIn(relay_.Port(), "bob", "guess" + std::to_string(i), &r));
    if (r.status != 401u) break;
    ++answered;
  }
  EXPECT_EQ(r.status, 429u);
  EXPECT_GE(answered, 5);
  EXPECT_LE(answered, 6);  // one more only where the next try came over a second later
  EXPECT_FALSE(servetest::SignIn(relay_.Port(), "bob", kBobPassword, &r));
  EXPECT_EQ(r.status, 429u);
  EXPECT_FALSE(r.headers["retry-after"].empty());
  // Another user behind the same address is not held back by so few failures.
  EXPECT_TRUE(servetest::SignIn(relay_.Port(), "alice", kAlicePassword, &r));
  EXPECT_EQ(r.status, 200u);

  EXPECT_EQ(servetest::Http(relay_.Port(), "GET", "/healthz").status, 200u);
  EXPECT_EQ(servetest::Http(relay_.Port(), "GET", "/nowhere").status, 404u);
  EXPECT_EQ(servetest::Http(relay_.Port(), "GET", "/login").status, 405u);

  // The data survives a restart (the counts of failures do not): the same sign-in and the same
  // token work again.
  auto bridge = startBridge(token_);
  ASSERT_TRUE(relay_.Stop());
  relay_.Start();
  auto cookie = servetest::SignIn(relay_.Port(), "alice", kAlicePassword);
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as: box", 1, 20s))
      << bridge->Text(faults::Stream::Out);

  std::string log = relay_.Log();
  std::string disk;
  for (const auto& f : std::filesystem::directory_iterator(relay_.DataDir())) {
    std::ifstream in(f.path(), std::ios::binary);
    disk += std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& secret : {token_, kAlicePassword, kBobPassword, *cookie}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
  }
}

}  // namespace

namespace {

// The same over TLS, with a CA made for the test: the bridge dials wss://, the page signs in over
// https and gets a Secure cookie.
TEST(ServeTLS, BridgesAndPagesOverTLS) {
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  servetest::Relay relay;
  relay.AddUser("alice", kAlicePassword);
  std::string token = relay.AddMachine("box", "alice");
  relay.Start({"-tls-cert", pki.Server().cert, "-tls-key", pki.Server().key});
  ASSERT_TRUE(relay.Process().WaitLine(faults::Stream::Err, "Listening on https://", 0, 1s));

  auto env = faults::WithEnv(faults::BridgeEnv(), "SSL_CERT_FILE", pki.CaFile());
  auto bridge = faults::StartBridge("wss://127.0.0.1:" + std::to_string(relay.Port()), token, env);
  EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as: box", 0, 15s))
      << bridge->Text(faults::Stream::Err);

  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_EQ(servetest::Http(relay.Port(), "GET", "/healthz").status, 0u);
  EXPECT_EQ(servetest::Http(relay.Port(), "GET", "/healthz", "", {}, pki.CaFile()).status, 200u);

  servetest::HttpReply reply;
  auto cookie = servetest::SignIn(relay.Port(), "alice", kAlicePassword, &reply, pki.CaFile());
  ASSERT_TRUE(cookie) << reply.status;
  EXPECT_NE(reply.headers["set-cookie"].find("; Secure"), std::string::npos);
  EXPECT_FALSE(reply.headers["strict-transport-security"].empty());
  Page page;
  ASSERT_FALSE(
      page.Open(relay, *cookie, "https://127.0.0.1:" + std::to_string(relay.Port()), pki.CaFile()));
  EXPECT_TRUE(page.WaitFor([&](const json::object&) { return Online(page.Machine("box")); }));
}

}  // namespace

namespace {

// Output a bridge sends in a burst, to a page that reads only once it has all been sent, leaves
// the relay in gathered writes of many messages: the page gets every byte in order, in messages
// of every frame length (short, 16-bit and 64-bit), over plain TCP and over TLS alike.
TEST(ServeOutput, ABurstArrivesWholeAndInOrderOverTcpAndTls) {
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    servetest::Relay relay;
    relay.AddUser("alice", kAlicePassword);
    const std::string token = relay.AddMachine("box", "alice");
    if (tls) {
      relay.Start({"-tls-cert", pki.Server().cert, "-tls-key", pki.Server().key});
    } else {
      relay.Start();
    }
    const std::string port = std::to_string(relay.Port());
    const std::string caFile = tls ? pki.CaFile() : "";
    standin::TestClient bridge;
    standin::TestClient::Options o;
    o.tls = tls;
    o.caFile = caFile;
    o.host = "127.0.0.1:" + port;
    o.target = "/ws/bridge?token=" + token;
    ASSERT_FALSE(bridge.Connect(relay.Port(), o, 10s));
    ASSERT_FALSE(bridge.Write(R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h",)"
                              R"("os":"linux","sessions":[{"name":"s"}]}})",
                              false, 5s));
    ASSERT_TRUE(bridge.Read(10s));  // bridge_ready

    auto cookie = servetest::SignIn(relay.Port(), "alice", kAlicePassword, nullptr, caFile);
    ASSERT_TRUE(cookie);
    Page page;
    ASSERT_FALSE(
        page.Open(relay, *cookie,
                  tls ? std::optional<std::string>("https://127.0.0.1:" + port) : std::nullopt,
                  caFile, true));
    ASSERT_TRUE(page.WaitFor([&](const json::object&) { return page.Machine("box") != nullptr; }));
    const std::string id(page.Machine("box")->at("id").as_string());
    ASSERT_FALSE(page.Send(
        Message("open", {{"machine", id}, {"session", "s"}, {"cols", 80}, {"rows", 24}})));
    ASSERT_TRUE(page.WaitType("reset"));
    ASSERT_TRUE(bridge.Read(10s));  // attach

    std::string expected;
    for (int i = 0; i < 2000; ++i) {
      std::string piece = "<" + std::to_string(i) + ">";
      piece.append(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
      if (i == 1000) piece.append(70'000, '#');
      expected += piece;
      std::string data(protocol::Base64EncodedSize(piece.size()), '\0');
      protocol::Base64Encode(data.data(), piece);
      ASSERT_FALSE(bridge.Write(
          R"({"type":"output","payload":{"session":"s","data":")" + data + "\"}}", false, 5s));
    }
    ASSERT_TRUE(page.WaitOutput(id, "s", "<1999>", 30s));
    EXPECT_EQ(page.Resets(id, "s"), 1u);
    ASSERT_EQ(page.Output(id, "s").size(), expected.size());
    EXPECT_TRUE(page.Output(id, "s") == expected);
  }
}

}  // namespace
