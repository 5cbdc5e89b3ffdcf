// The routing without sockets: links that record what the hub asks of them, a clock the test
// moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>

#include "hub/hub.hpp"

namespace {

using namespace std::chrono_literals;

// Keeps, decoded and in order, what the hub hands a bridge, so tests can check message types and
// payloads instead of raw bytes. An attach goes into sent as well, which lets of() find it among
// the other messages. Drop only records its reason: the link does not go down by itself, and a
// test calls BridgeDown when it wants that.
struct FakeBridge : hub::BridgeLink {
  std::vector<protocol::Message> sent;
  std::map<std::string, std::string> attaches;  // the queued attach per session
  std::vector<std::string> dropped;
  // When set, ToBridge refuses and records nothing, which is how a test plays a bridge whose queue
  // has no room. Attaches ignore it.
  bool full = false;
  bool ToBridge(std::string encoded) override {
    if (full) return false;
    sent.push_back(protocol::Decode(encoded).value());
    return true;
  }
  void AttachToBridge(std::string_view session, std::string encoded) override {
    attaches[std::string(session)] = encoded;
    sent.push_back(protocol::Decode(encoded).value());
  }
  void Drop(std::string_view reason) override { dropped.emplace_back(reason); }
  void GoingAway() override {}
  // Returns copies taken at the time of the call, so a test asks again after each step to see
  // newer messages.
  std::vector<protocol::Message> of(std::string_view type) const {
    std::vector<protocol::Message> out;
    for (const auto& m : sent) {
      if (m.Type == type) out.push_back(m);
    }
    return out;
  }
};

struct FakeViewer : hub::ViewerLink {
  explicit FakeViewer(std::string user) : user(std::move(user)) {}
  std::string user;
  std::vector<std::vector<hub::MachineView>> lists;
  std::vector<std::string> events;  // "reset s", "output s data", "ended s reason"
  const std::string& User() const override { return user; }
  void Machines(const std::vector<hub::MachineView>& m) override { lists.push_back(m); }
  void Reset(const hub::ViewKey& k) override { events.push_back("reset " + k.session); }
  void Output(const hub::ViewKey& k, std::string_view b64) override {
    events.push_back("output " + k.session + " " + std::string(b64));
  }
  void Ended(const hub::ViewKey& k, std::string_view reason) override {
    events.push_back("ended " + k.session + " " + std::string(reason));
  }
  std::vector<std::string> sizes;  // "work 80x24 yours" or "work 80x24"
  void Size(const hub::ViewKey& k, int cols, int rows, bool yours) override {
    sizes.push_back(k.session + " " + std::to_string(cols) + "x" + std::to_string(rows) +
                    (yours ? " yours" : ""));
  }
  void GoingAway() override {}
};

// Sessions starts as an empty list rather than unset: push_back needs a list to be there, and
// hello({}) then reports a machine with no sessions.
protocol::BridgeHelloPayload hello(std::vector<std::string> sessions) {
  protocol::BridgeHelloPayload h{"0.5.1", "host", "linux", std::vector<protocol::SessionInfo>{}};
  for (auto& s : sessions) h.Sessions->push_back({s, "0"});
  return h;
}

class HubTest : public ::testing::Test {
 protected:
  // The hub gets two clocks: one reads now_ at each call, so adding to now_ moves its time, and
  // the other is fixed and comes back as lastSeen. The body may use box_, although it is declared
  // after hub_, because all members are built by then.
  HubTest()
      : hub_(
            {}, [this] { return now_; }, [] { return std::int64_t{1'800'000'000}; }) {
    hub_.Catalog({box_, {"id-other", "other", "bob", std::nullopt}});
  }

  // A parsed payload gives an empty error, hence EXPECT_FALSE. ASSERT cannot be used here, since
  // the method returns a value.
  protocol::AttachPayload attach(const protocol::Message& m) {
    protocol::AttachPayload p;
    EXPECT_FALSE(m.ParsePayload(p));
    return p;
  }

  // Declared before hub_ so that it is already initialized whenever the hub's clock reads it.
  hub::Hub::Clock::time_point now_{};
  hub::Hub hub_;
  hub::MachineRecord box_{"id-box", "box", "alice", std::nullopt};
  hub::ViewKey work_{"id-box", "work"};
};

TEST_F(HubTest, ASecondConnectionReplacesTheFirstButNotAgainWithinAMinute) {
  FakeBridge first, second;
  EXPECT_TRUE(hub_.AdmitBridge(box_.id));
  hub_.BridgeUp(box_, first, hello({}));
  EXPECT_TRUE(hub_.AdmitBridge(box_.id));  // never replaced yet: a restart gets in
  hub_.BridgeUp(box_, second, hello({}));
  EXPECT_EQ(first.dropped,
            std::vector<std::string>{"replaced by a newer connection of this machine"});
  // The replacement happened at 0 s, so 59 s is still inside the minute and 60 s is already
  // outside it.
  now_ += 59s;
  EXPECT_FALSE(hub_.AdmitBridge(box_.id));  // a twin sharing the token is kept out
  now_ += 1s;
  EXPECT_TRUE(hub_.AdmitBridge(box_.id));
  // The replaced link's end changes nothing; the current one's makes the machine offline.
  hub_.BridgeDown(box_.id, first);
  EXPECT_EQ(hub_.OnlineMachines(), 1u);
  hub_.BridgeDown(box_.id, second);
  EXPECT_EQ(hub_.OnlineMachines(), 0u);
  EXPECT_TRUE(hub_.AdmitBridge(box_.id));
}

TEST_F(HubTest, ViewersShareOutputReplaysResetEveryViewerAndTheLastTypistSetsTheSize) {
  FakeBridge bridge;
  hub_.BridgeUp(box_, bridge, hello({"work"}));
  FakeViewer a("alice"), b("alice");
  hub_.ViewerUp(a);
  hub_.ViewerUp(b);
  ASSERT_FALSE(hub_.Open(a, work_, 100, 30));
  auto attaches = bridge.of(protocol::TypeAttach);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attach(attaches[0]).Cols, 100);  // the first viewer's size
  EXPECT_EQ(attach(attaches[0]).MachineID, "id-box");

  // A second viewer needs the screen drawn from the start, and that replay reaches both viewers.
  // So a is reset a second time, while b has one reset.
  ASSERT_FALSE(hub_.Open(b, work_, 80, 24));
  attaches = bridge.of(protocol::TypeAttach);
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attach(attaches[1]).Cols, 0);  // a replay only: the size stays the first viewer's
  EXPECT_EQ(a.events, (std::vector<std::string>{"reset work", "reset work"}));
  EXPECT_EQ(b.events, (std::vector<std::string>{"reset work"}));

  hub_.BridgeOutput(box_.id, bridge, "work", "YWJj");
  hub_.BridgeOutput(box_.id, bridge, "elsewhere", "ZGVm");
  EXPECT_EQ(a.events.back(), "output work YWJj");
  EXPECT_EQ(b.events.back(), "output work YWJj");
  // One reset and one output: the output of a session that b has not opened did not reach it.
  EXPECT_EQ(b.events.size(), 2u);

  // b has not typed: its resize does not count while a drives.
  ASSERT_FALSE(hub_.Resize(a, work_, 90, 25));
  // The call succeeds although nothing is sent. The hub remembers 70 by 20 and uses it once b
  // types.
  ASSERT_FALSE(hub_.Resize(b, work_, 70, 20));
  auto resizes = bridge.of(protocol::TypeResize);
  ASSERT_EQ(resizes.size(), 1u);
  // b types: it drives now, at the size it asked for last.
  ASSERT_FALSE(hub_.Input(b, work_, "x"));
  resizes = bridge.of(protocol::TypeResize);
  // The keystroke itself caused this second resize; b did not ask again.
  ASSERT_EQ(resizes.size(), 2u);
  protocol::ResizePayload r;
  ASSERT_FALSE(resizes[1].ParsePayload(r));
  EXPECT_EQ(r.Cols, 70);
  EXPECT_EQ(r.Rows, 20);
  EXPECT_EQ(bridge.of(protocol::TypeInput).size(), 1u);
}

TEST_F(HubTest, WhenTheViewerWhoseSizeCountsLeavesTheMostRecentlyActiveOneTakesOver) {
  FakeBridge bridge;
  hub_.BridgeUp(box_, bridge, hello({"work"}));
  FakeViewer a("alice"), b("alice"), c("alice");
  for (auto* v : {&a, &b, &c}) hub_.ViewerUp(*v);
  auto lastResize = [&] {
    auto resizes = bridge.of(protocol::TypeResize);
    if (resizes.empty()) return std::string("none");
    protocol::ResizePayload r;
    EXPECT_FALSE(resizes.back().ParsePayload(r));
    return std::to_string(r.Cols) + "x" + std::to_string(r.Rows);
  };
  ASSERT_FALSE(hub_.Open(a, work_, 100, 30));
  ASSERT_FALSE(hub_.Open(b, work_, 80, 24));
  ASSERT_FALSE(hub_.Open(c, work_, 60, 20));
  // Each is told the size on open, before the replay's reset.
  EXPECT_EQ(a.sizes, std::vector<std::string>{"work 100x30 yours"});
  EXPECT_EQ(c.sizes, std::vector<std::string>{"work 100x30"});

  ASSERT_FALSE(hub_.Input(b, work_, "x"));
  EXPECT_EQ(lastResize(), "80x24");
  EXPECT_EQ(a.sizes.back(), "work 80x24");
  EXPECT_EQ(b.sizes.back(), "work 80x24 yours");
  EXPECT_EQ(c.sizes.back(), "work 80x24");

  // A resize of a viewer whose size does not count changes nothing and tells nobody.
  std::size_t told = a.sizes.size() + b.sizes.size() + c.sizes.size();
  ASSERT_FALSE(hub_.Resize(a, work_, 110, 35));
  EXPECT_EQ(lastResize(), "80x24");
  EXPECT_EQ(a.sizes.size() + b.sizes.size() + c.sizes.size(), told);

  // Asking for one's size to count takes it at once, as typing does.
  ASSERT_FALSE(hub_.TakeSize(c, work_, 70, 22));
  EXPECT_EQ(lastResize(), "70x22");
  EXPECT_EQ(c.sizes.back(), "work 70x22 yours");
  EXPECT_EQ(b.sizes.back(), "work 70x22");

  // c closes its terminal: b typed after a opened, so b's size counts again.
  ASSERT_FALSE(hub_.CloseView(c, work_));
  EXPECT_EQ(lastResize(), "80x24");
  EXPECT_EQ(b.sizes.back(), "work 80x24 yours");
  EXPECT_EQ(a.sizes.back(), "work 80x24");

  // b's socket goes: a is left, at the size it asked for last.
  hub_.ViewerDown(b);
  EXPECT_EQ(lastResize(), "110x35");
  EXPECT_EQ(a.sizes.back(), "work 110x35 yours");

  EXPECT_TRUE(hub_.TakeSize(b, work_, 80, 24));  // b no longer has it open
  EXPECT_TRUE(hub_.TakeSize(a, work_, 0, 24));
}

TEST_F(HubTest, ASizeTakenWhileTheMachineIsOfflineComesWithTheNextAttach) {
  FakeBridge bridge, again;
  hub_.BridgeUp(box_, bridge, hello({"work"}));
  FakeViewer a("alice"), b("alice");
  hub_.ViewerUp(a);
  hub_.ViewerUp(b);
  ASSERT_FALSE(hub_.Open(a, work_, 100, 30));
  ASSERT_FALSE(hub_.Open(b, work_, 80, 24));
  hub_.BridgeDown(box_.id, bridge);
  ASSERT_FALSE(hub_.TakeSize(b, work_, 90, 28));
  EXPECT_EQ(b.sizes.back(), "work 90x28 yours");
  EXPECT_EQ(a.sizes.back(), "work 90x28");
  EXPECT_TRUE(bridge.of(protocol::TypeResize).empty());
  hub_.BridgeUp(box_, again, hello({"work"}));
  auto attaches = again.of(protocol::TypeAttach);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attach(attaches[0]).Cols, 90);
  EXPECT_EQ(attach(attaches[0]).Rows, 28);
}

TEST_F(HubTest, InputIsCutIntoPiecesTheBridgeTakesAndAFullBridgeIsAnError) {
  FakeBridge bridge;
  hub_.BridgeUp(box_, bridge, hello({"work"}));
  FakeViewer a("alice");
  hub_.ViewerUp(a);
  ASSERT_FALSE(hub_.Open(a, work_, 80, 24));
  // Three full pieces and five bytes over, so the cut also has to handle a short last piece.
  std::string paste(3 * hub::kInputPiece + 5, 'p');
  ASSERT_FALSE(hub_.Input(a, work_, paste));
  std::string joined;
  for (const auto& m : bridge.of(protocol::TypeInput)) {
    // Measured after encoding, because the whole message has to stay under 64 KiB, not just the
    // typed text.
    EXPECT_LT(protocol::Encode(m).size(), 64u * 1024);
    protocol::InputPayload p;
    ASSERT_FALSE(m.ParsePayload(p));
    EXPECT_EQ(p.Session, "work");
    joined += p.Data;
  }
  // Equal only if no piece was lost, repeated or moved.
  EXPECT_EQ(joined, paste);
  bridge.full = true;
  auto err = hub_.Input(a, work_, "more");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the machine is not keeping up: input was dropped");
}

TEST_F(HubTest, MachinesOfOthersAndBadRequestsAreRefused) {
  FakeBridge bridge;
  hub_.BridgeUp(box_, bridge, hello({"work"}));
  FakeViewer bob("bob");
  hub_.ViewerUp(bob);
  ASSERT_EQ(bob.lists.size(), 1u);
  ASSERT_EQ(bob.lists[0].size(), 1u);
  EXPECT_EQ(bob.lists[0][0].name, "other");  // bob's own, offline; never alice's

  // Each call is stored and runs in the loop below, in table order. Bob's input is refused because
  // his Open was refused before it, so he has no view.
  struct Case {
    std::function<errs::Error()> call;
    std::string refusal;
  };
  FakeViewer alice("alice");
  hub_.ViewerUp(alice);
  // A machine of someone else gets the same answer as one that does not exist. The sizes 0 and
  // 1001 lie just outside the allowed range.
  const Case cases[] = {
      {[&] { return hub_.Open(bob, work_, 80, 24); }, "no such machine"},
      {[&] { return hub_.CreateSession(bob, "id-box", "x", ""); }, "no such machine"},
      {[&] { return hub_.CloseSession(bob, "id-box", "work"); }, "no such machine"},
      {[&] { return hub_.Input(bob, work_, "x"); }, "that session is not open here"},
      {[&] {
         return hub_.Open(alice, {"id-box", "missing"}, 80, 24);
       },
       "no session \"missing\" on this machine"},
      {[&] { return hub_.Open(alice, work_, 0, 24); },
       "the terminal size must be 1 to 1000 columns and rows"},
      {[&] { return hub_.Open(alice, work_, 80, 1001); },
       "the terminal size must be 1 to 1000 columns and rows"},
      {[&] { return hub_.CreateSession(alice, "id-box", "a:b", ""); },
       "invalid session name \"a:b\": tmux does not allow ':' or '.'"},
      {[&] { return hub_.CreateSession(alice, "id-box", "work", ""); },
       "a session \"work\" already exists"},
      {[&] { return hub_.CreateSession(alice, "id-box", "new", "ls\n rm"); },
       "the command holds a control character"},
      {[&] { return hub_.CreateSession(alice, "id-other", "new", ""); }, "no such machine"},
      {[&] { return hub_.CloseSession(alice, "id-box", "gone"); },
       "no session \"gone\" on this machine"},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.refusal;
    EXPECT_EQ(err.Text(), c.refusal);
  }
  // The refusals came from the hub itself: no create, close or attach reached the bridge.
  EXPECT_TRUE(bridge.of(protocol::TypeSessionCreate).empty());
  EXPECT_TRUE(bridge.of(protocol::TypeSessionClose).empty());
  EXPECT_TRUE(bridge.of(protocol::TypeAttach).empty());
}

TEST_F(HubTest, ABridgeBackAttachesAgainAndARemovedMachineIsCutOff) {
  FakeBridge first;
  hub_.BridgeUp(box_, first, hello({"work"}));
  FakeViewer a("alice");
  hub_.ViewerUp(a);
  ASSERT_FALSE(hub_.Open(a, work_, 120, 40));
  hub_.BridgeDown(box_.id, first);
  // Alice owns only one machine, so entry 0 is the box. It stays listed while offline.
  EXPECT_FALSE(a.lists.back()[0].online);
  EXPECT_EQ(a.lists.back()[0].lastSeen, 1'800'000'000);

  FakeBridge second;
  hub_.BridgeUp(box_, second, hello({"work"}));
  auto attaches = second.of(protocol::TypeAttach);
  // The view outlived the first link: the hub attached again by itself, without another Open from
  // the viewer.
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attach(attaches[0]).Cols, 120);  // a new terminal at the size asked for
  EXPECT_EQ(a.events.back(), "reset work");

  // The session ends: its viewers are told, once.
  hub_.BridgeSessions(box_.id, second, {});
  EXPECT_EQ(a.events.back(), "ended work the session was closed");
  EXPECT_EQ(hub_.OpenViews(), 0u);

  // The new catalog replaces the old one, so leaving the box out removes it: its link is dropped
  // and alice, who owns nothing else, gets an empty list.
  hub_.Catalog({{"id-other", "other", "bob", std::nullopt}});
  EXPECT_EQ(second.dropped, std::vector<std::string>{"the machine was removed"});
  EXPECT_TRUE(a.lists.back().empty());
}

// What the hub gives to run after its pause between machine lists, run when the test says the
// pause is over.
struct Pauses {
  std::vector<std::function<void()>> due;
  hub::Hub::Later later() {
    return [this](std::function<void()> f) { due.push_back(std::move(f)); };
  }
  void over() {
    auto now = std::move(due);
    due.clear();
    for (auto& f : now) f();
  }
};

std::size_t onlineIn(const std::vector<hub::MachineView>& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& m) { return m.online; }));
}

TEST_F(HubTest, ManyMachinesChangingAtOnceGiveTheirOwnersPagesOneListPerPause) {
  Pauses pauses;
  hub_.GatherListsWith(pauses.later());
  constexpr std::size_t kMachines = 500;
  std::vector<hub::MachineRecord> records{box_, {"id-other", "other", "bob", std::nullopt}};
  for (std::size_t i = 0; i < kMachines; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03zu", i);
    records.push_back({std::string("id-") + name, name, "alice", std::nullopt});
  }
  hub_.Catalog(records);
  FakeViewer page("alice"), tab("alice"), bobs("bob");
  hub_.ViewerUp(page);
  hub_.ViewerUp(tab);
  hub_.ViewerUp(bobs);
  ASSERT_EQ(page.lists.size(), 1u);

  std::deque<FakeBridge> bridges(kMachines);
  for (std::size_t i = 0; i < kMachines; ++i) {
    hub_.BridgeUp(records[i + 2], bridges[i], hello({"s" + std::to_string(i)}));
  }
  // The first change goes out at once; the others wait for the end of the pause, together.
  EXPECT_EQ(page.lists.size(), 2u);
  EXPECT_EQ(pauses.due.size(), 1u);
  pauses.over();
  ASSERT_EQ(page.lists.size(), 3u);
  const auto& all = page.lists.back();
  ASSERT_EQ(all.size(), kMachines + 1);
  EXPECT_EQ(onlineIn(all), kMachines);
  EXPECT_EQ(all[0].name, "box");
  EXPECT_FALSE(all[0].online);
  EXPECT_EQ(all[kMachines].name, "m499");
  EXPECT_EQ(all[kMachines].sessions, std::vector<std::string>{"s499"});
  ASSERT_EQ(tab.lists.size(), page.lists.size());  // every page of the user, the same
  EXPECT_EQ(onlineIn(tab.lists.back()), kMachines);
  EXPECT_EQ(bobs.lists.size(), 1u);  // none of it was bob's
  // A pause with no change sends nothing and ends the pausing.
  pauses.over();
  EXPECT_EQ(page.lists.size(), 3u);
  EXPECT_TRUE(pauses.due.empty());

  // Changes that keep coming over several pauses: one list per pause, each right for its time.
  for (std::size_t round = 0; round < 4; ++round) {
    for (std::size_t i = round * 100; i < (round + 1) * 100; ++i) {
      hub_.BridgeDown(records[i + 2].id, bridges[i]);
    }
    hub_.BridgeSessions(records[450].id, bridges[447], {"stray"});  // not its link: nothing
    hub_.BridgeSessions(records[451].id, bridges[449], {"t" + std::to_string(round)});
    pauses.over();
    EXPECT_EQ(page.lists.size(), 5 + round);  // the first change of the first round at once
    EXPECT_EQ(onlineIn(page.lists.back()), kMachines - (round + 1) * 100);
    EXPECT_EQ(page.lists.back()[449].sessions, std::vector<std::string>{"s448"});
    EXPECT_EQ(page.lists.back()[450].sessions,
              std::vector<std::string>{"t" + std::to_string(round)});
  }
  pauses.over();
  EXPECT_TRUE(pauses.due.empty());

  // A change after a quiet pause goes out at once again.
  hub_.BridgeUp(records[2], bridges[0], hello({}));
  ASSERT_EQ(page.lists.size(), 9u);
  EXPECT_TRUE(page.lists.back()[1].online);
  // A machine with a terminal open on it is shown online at once, before the replay, even
  // during a pause.
  ASSERT_FALSE(hub_.Open(page, {records[3].id, "s1"}, 80, 24));
  page.events.clear();
  hub_.BridgeUp(records[3], bridges[1], hello({"s1"}));
  ASSERT_EQ(page.lists.size(), 10u);
  EXPECT_TRUE(page.lists.back()[2].online);
  EXPECT_EQ(page.events, std::vector<std::string>{"reset s1"});
  EXPECT_EQ(bridges[1].of(protocol::TypeAttach).size(), 1u);
  // A page that goes away during a pause is not sent to, and the pause ends.
  hub_.BridgeDown(records[2].id, bridges[0]);
  hub_.ViewerDown(page);
  hub_.ViewerDown(tab);
  pauses.over();
  EXPECT_EQ(page.lists.size(), 10u);
  pauses.over();
  EXPECT_TRUE(pauses.due.empty());
}

TEST(HubPauses, APauseThatEndsAfterTheHubIsGoneDoesNothing) {
  Pauses pauses;
  {
    hub::Hub hub;
    hub.GatherListsWith(pauses.later());
    hub.Catalog({{"id-box", "box", "alice", std::nullopt}});
    FakeViewer page("alice");
    FakeBridge bridge;
    hub.ViewerUp(page);
    hub.BridgeUp({"id-box", "box", "alice", std::nullopt}, bridge, hello({}));
    hub.BridgeDown("id-box", bridge);
    hub.ViewerDown(page);
  }
  ASSERT_EQ(pauses.due.size(), 1u);
  pauses.over();
}

}  // namespace
