// The bridge's list of sessions follows what tmux does on the machine, outside the bridge:
// sessions killed, made and renamed there reach the relay as a new session list within seconds,
// a stopped tmux server reads as no sessions without a word in the log, and an attach to a
// session that is gone gets the relay a list without it instead of tmux's complaint in a terminal.
// Against the stand-in relay and a private tmux server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using support::ClientFixture;
using clock_type = std::chrono::steady_clock;

// The relay may count on a change being listed within this long.
constexpr auto listedWithin = 3s;

template <class P>
std::string encode(std::string_view type, const P& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

class SessionWatchTest : public ClientFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.Start()) << "stand-in did not start";
    ASSERT_FALSE(tmux_.StartServer());
  }

  // The fast timers, with the session watch's own period.
  static relay::Timings Timings() {
    auto t = support::FastTimings();
    t.sessionWatch = relay::Timings{}.sessionWatch;
    return t;
  }

  void Connect(relay::Timings t = Timings()) {
    Start(relay_.Url(), "T", t);
    conn_ = relay_.Accept(5s);
    ASSERT_TRUE(conn_) << "no connection";
    auto hello = NextMessage(*conn_);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->Type, protocol::TypeBridgeHello);
    protocol::BridgeHelloPayload p;
    ASSERT_FALSE(hello->ParsePayload(p));
    hello_ = names(p.Sessions);
  }

  static std::vector<std::string> names(
      const std::optional<std::vector<protocol::SessionInfo>>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions.value_or(std::vector<protocol::SessionInfo>{})) {
      out.push_back(s.Name);
    }
    return out;
  }

  // Reads messages for up to `within` until a session list names exactly `want`; every list read
  // goes into lists_ (raw payloads), every output into output_.
  bool WaitList(const std::vector<std::string>& want,
                std::chrono::milliseconds within = listedWithin) {
    const auto deadline = clock_type::now() + within;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left <= 0ms) return false;
      auto msg = NextMessage(*conn_, left);
      if (!msg) continue;
      if (msg->Type == protocol::TypeOutput) {
        protocol::OutputPayload out;
        EXPECT_FALSE(msg->ParsePayload(out));
        output_ += out.Data;
        continue;
      }
      if (msg->Type != protocol::TypeSessionList) continue;
      lists_.push_back(msg->Payload);
      protocol::SessionListPayload list;
      EXPECT_FALSE(msg->ParsePayload(list)) << msg->Payload;
      if (names(list.Sessions) == want) return true;
    }
  }

  void Tmux(std::vector<std::string> args) {
    auto err = tmux_.Tmux(args);
    ASSERT_FALSE(err) << err.Text();
  }

  std::shared_ptr<standin::Conn> conn_;
  std::vector<std::string> hello_;
  std::vector<std::string> lists_;
  std::string output_;
};

TEST_F(SessionWatchTest, SessionsKilledMadeAndRenamedWithTmuxAreListedWithinSeconds) {
  ASSERT_FALSE(tmux_.NewSession("tmb-a"));
  ASSERT_FALSE(tmux_.NewSession("tmb-b"));
  Connect();
  ASSERT_EQ(hello_, (std::vector<std::string>{"a", "b"}));

  Tmux({"kill-session", "-t", "=tmb-a"});
  EXPECT_TRUE(WaitList({"b"})) << "a killed session stayed listed";

  ASSERT_FALSE(tmux_.NewSession("tmb-new"));
  EXPECT_TRUE(WaitList({"b", "new"})) << "a new session was not listed";

  Tmux({"rename-session", "-t", "=tmb-new", "tmb-renamed"});
  EXPECT_TRUE(WaitList({"b", "renamed"})) << "a renamed session kept its old name";

  // A session that is not the bridge's changes nothing the relay sees; the next change of the
  // bridge's own is the next list, and no list repeats the one before it.
  ASSERT_FALSE(tmux_.NewSession("other"));
  Tmux({"kill-session", "-t", "=tmb-b"});
  EXPECT_TRUE(WaitList({"renamed"}));
  for (size_t i = 1; i < lists_.size(); ++i) EXPECT_NE(lists_[i], lists_[i - 1]) << i;
  EXPECT_EQ(lists_.size(), 4u) << "one list per change";
}

// Lists from a watch that lists all the time, taken while the relay's creates and closes run,
// never arrive after the list of a command and undo it: the last list the relay has is the
// sessions as they are.
TEST_F(SessionWatchTest, TheWatchsListsNeverOvertakeTheCommandsLists) {
  auto t = Timings();
  t.sessionWatch = 1ms;
  Connect(t);
  ASSERT_EQ(hello_, std::vector<std::string>{});
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_TRUE(
        conn_->Send(encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{name, ""})));
    if (i % 3 == 2) {
      ASSERT_TRUE(
          conn_->Send(encode(protocol::TypeSessionClose, protocol::SessionClosePayload{name})));
    } else {
      want.push_back(name);
    }
  }
  std::sort(want.begin(), want.end());
  // A registration is carried out once every message before it has been, its lists sent.
  ASSERT_TRUE(
      conn_->Send(encode(protocol::TypeBridgeReady, protocol::BridgeReadyPayload{"m", "sync"})));
  ASSERT_TRUE(logs_.WaitOut("Registered as: sync\n", 20s));
  ASSERT_TRUE(WaitList(want, 10s)) << "the sessions made were never listed";
  // Nothing changes now: whatever still comes is the same list.
  while (auto msg = NextMessage(*conn_, 500ms)) {
    if (msg->Type != protocol::TypeSessionList) continue;
    protocol::SessionListPayload list;
    ASSERT_FALSE(msg->ParsePayload(list));
    EXPECT_EQ(names(list.Sessions), want) << "an older list came after the commands' lists";
  }
}

TEST_F(SessionWatchTest, AStoppedServerIsNoSessionsWithNothingLogged) {
  ASSERT_FALSE(tmux_.NewSession("tmb-a"));
  Connect();
  Tmux({"kill-server"});
  EXPECT_TRUE(WaitList({})) << "the sessions of a stopped server stayed listed";
  ASSERT_EQ(lists_.back(), R"({"sessions":[]})");

  // The watch goes on through rounds without a server, and sees the one that comes back.
  ASSERT_FALSE(tmux_.NewSession("tmb-back"));
  EXPECT_TRUE(WaitList({"back"}));
  for (const auto& l : logs_.Lines()) {
    EXPECT_NE(l.find("Connecting to "), std::string::npos) << "logged: " << l;
  }
}

TEST_F(SessionWatchTest, AttachToASessionThatIsGoneListsItGoneAndShowsNothingOfTmux) {
  ASSERT_FALSE(tmux_.NewSession("tmb-logs"));
  // No watch round in this test: the list that comes is the attach's own.
  auto t = Timings();
  t.sessionWatch = std::chrono::hours(1);
  Connect(t);
  ASSERT_EQ(hello_, std::vector<std::string>{"logs"});
  Tmux({"kill-session", "-t", "=tmb-logs"});
  ASSERT_FALSE(tmux_.NewSession("tmb-other"));

  ASSERT_TRUE(
      conn_->Send(encode(protocol::TypeAttach, protocol::AttachPayload{"", "logs", 80, 24})));
  EXPECT_TRUE(WaitList({"other"})) << "the relay was not told the session is gone";
  EXPECT_EQ(lists_.size(), 1u);

  // Handlers run in order: once a registration sent now is on the console, the attach is done.
  ASSERT_TRUE(
      conn_->Send(encode(protocol::TypeBridgeReady, protocol::BridgeReadyPayload{"m", "sync"})));
  ASSERT_TRUE(logs_.WaitOut("Registered as: sync\n", 10s));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(NextMessage(*conn_, 300ms), std::nullopt) << "something was sent for the attach";
  auto clients = tmux_.TmuxOutput({"list-clients"});
  EXPECT_TRUE(!clients || clients->empty()) << "a tmux client was started: " << *clients;
}

}  // namespace
