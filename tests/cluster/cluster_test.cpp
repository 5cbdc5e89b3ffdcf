// Three relay nodes behind HAProxy, sharing one store and a real redis-server: a bridge on one
// node, pages on the others, and what happens when a node or Redis goes away. Every process is
// started here on loopback with its own port and folder, and stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "bridge_run.hpp"
#include "page_helpers.hpp"
#include "serve_fixture.hpp"
#include "support/postgres/postgres.hpp"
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

const std::string kAlicePassword = "alice-Pw-c1 never logged";
const std::string kBobPassword = "bob-Pw-c2 never logged";
constexpr int kNodes = 3;

// The machine online with the session in its list.
bool showsSession(const json::object* machine, const std::string& name) {
  return Online(machine) && HasSession(machine, name);
}

std::uint16_t freePort() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(
      ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmux_.StartServer());
    publicPort_ = freePort();
    redisPort_ = freePort();
    startRedis();
    // One PostgreSQL for the test program, a fresh database for each test.
    std::string why;
    support::Postgres* pg = support::Postgres::Shared(&why);
    ASSERT_NE(pg, nullptr) << why;
    auto url = pg->NewDatabase();
    ASSERT_TRUE(url) << url.error().Text();
    storeURL_ = *url;
    for (auto& n : nodes_) {
      n = std::make_unique<servetest::Relay>();
      n->UseStore(storeURL_);
    }
    nodes_[0]->AddUser("alice", kAlicePassword);
    nodes_[0]->AddUser("bob", kBobPassword);
    token_ = nodes_[0]->AddMachine("box", "alice");
    for (auto& n : nodes_) n->Start(nodeOptions());
    startProxy();
  }

  void TearDown() override {
    if (bridge_) bridge_->Signal(SIGKILL);
    if (proxy_) proxy_->Signal(SIGKILL);
    for (int i = 0; i < kNodes; ++i) {
      if (nodes_[i] && !dead_[i]) nodes_[i]->Kill();
    }
    if (redis_) redis_->Signal(SIGKILL);
  }

  std::vector<std::string> nodeOptions() const {
    std::vector<std::string> o{"-redis",
                               "redis://127.0.0.1:" + std::to_string(redisPort_),
                               "-public-url",
                               publicOrigin(),
                               "-max-conns-per-address",
                               "10000"};
    return o;
  }

  std::string publicOrigin() const { return "http://127.0.0.1:" + std::to_string(publicPort_); }

  void startRedis() {
    redis_ = std::make_unique<faults::Child>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(redisPort_),
                                 "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                 dir_.Path()},
        faults::BridgeEnv());
    ASSERT_GT(redis_->Pid(), 0) << redis_->StartError();
    ASSERT_TRUE(redis_->WaitLine(faults::Stream::Out, "Ready to accept connections", 0, 20s))
        << redis_->Text(faults::Stream::Out);
  }

  void startProxy() {
    std::string cfg = dir_.Path() + "/haproxy.cfg";
    std::ofstream f(cfg);
    f << "global\n  maxconn 2000\n"
      << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 1h\n"
      << "  timeout server 1h\n  timeout tunnel 1h\n  retries 3\n  option redispatch 1\n"
      << "frontend relay\n  bind 127.0.0.1:" << publicPort_ << "\n  default_backend nodes\n"
      << "backend nodes\n  balance roundrobin\n  option httpchk\n"
      << "  http-check send meth GET uri /readyz ver HTTP/1.1 hdr Host 127.0.0.1:" << publicPort_
      << "\n  http-check expect status 200\n  default-server inter 1s fall 2 rise 2\n";
    for (int i = 0; i < kNodes; ++i) {
      f << "  server n" << i << " 127.0.0.1:" << nodes_[i]->Port() << " check\n";
    }
    f.close();
    proxy_ = std::make_unique<faults::Child>(
        std::vector<std::string>{"/usr/sbin/haproxy", "-f", cfg, "-db"}, faults::BridgeEnv());
    ASSERT_GT(proxy_->Pid(), 0) << proxy_->StartError();
    ASSERT_TRUE(support::WaitUntil(
        [&] { return servetest::Http(publicPort_, "GET", "/readyz").status == 200; }, 20s))
        << proxy_->Text(faults::Stream::Err);
  }

  // The bridge dials the public address; which node HAProxy gave it is read from their logs.
  int startBridge() {
    bridge_ = faults::StartBridge("ws://127.0.0.1:" + std::to_string(publicPort_), token_,
                                  faults::BridgeEnv());
    EXPECT_TRUE(bridge_->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s))
        << bridge_->Text(faults::Stream::Err);
    support::WaitUntil([&] { return bridgeNode() >= 0; }, 10s);
    return bridgeNode();
  }

  // The node whose latest bridge line for the machine says it is up there; -1 when none.
  int bridgeNode() {
    int found = -1;
    std::size_t bestAt = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (dead_[i]) continue;
      std::string log = nodes_[i]->Log();
      auto up = log.rfind("Bridge up: machine box");
      auto down = log.rfind("Bridge down: machine box");
      if (up != std::string::npos && (down == std::string::npos || down < up)) {
        found = i;
        bestAt = up;
      }
    }
    (void)bestAt;
    return found;
  }

  // A page of the user signed in through HAProxy, its socket on the given node (dialled
  // directly), or through HAProxy when node is -1; hello and the first machine list read.
  std::unique_ptr<Page> page(const std::string& user, const std::string& password, int node,
                             std::string* cookieOut = nullptr, bool smallBuffers = false) {
    auto cookie = servetest::SignIn(publicPort_, user, password);
    EXPECT_TRUE(cookie);
    if (cookieOut != nullptr) *cookieOut = cookie.value_or("");
    return openPage(cookie.value_or(""), node, smallBuffers);
  }

  // With small buffers, what the page does not read waits at its node rather than in the kernel.
  std::unique_ptr<Page> openPage(const std::string& cookie, int node, bool smallBuffers = false) {
    auto p = std::make_unique<Page>();
    std::uint16_t port = node < 0 ? publicPort_ : nodes_[node]->Port();
    standin::TestClient::Options o;
    o.target = "/ws/client";
    o.host = "127.0.0.1:" + std::to_string(port);
    o.readLimit = 64 * 1024 * 1024;
    if (smallBuffers) {
      o.receiveBuffer = 4096;
      o.maxSegment = 536;
    }
    o.headers.emplace_back("Cookie", "vellicor_session=" + cookie);
    o.headers.emplace_back("Origin", publicOrigin());
    auto err = p->Socket().Connect(port, o, 10s);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(p->WaitType("hello"));
    EXPECT_TRUE(p->WaitType("machines"));
    return p;
  }

  bool waitMachine(Page& p, const std::function<bool(const json::object*)>& state,
                   std::chrono::milliseconds limit = 15s) {
    if (state(p.Machine("box"))) return true;
    return p.WaitFor([&](const json::object&) { return state(p.Machine("box")); }, limit)
        .has_value();
  }

  std::string paneSize(const std::string& session) {
    auto out = tmux_.TmuxOutput(
        {"display", "-p", "-t", "=tmb-" + session + ":", "#{window_width}x#{window_height}"});
    return out ? out->substr(0, out->find('\n')) : "";
  }

  // Types a command on the page and waits for what it prints.
  bool typeAndSee(Page& p, const std::string& id, const std::string& command,
                  const std::string& expect, std::chrono::milliseconds limit = 10s) {
    if (p.Send(Message("input",
                       {{"machine", id}, {"session", "work"}, {"data", Base64(command + "\r")}}))) {
      return false;
    }
    return p.WaitOutput(id, "work", expect, limit);
  }

  // Opens the session on the page and waits for its replay to show text.
  bool openAndSee(Page& p, const std::string& id, const std::string& text, int cols = 100,
                  int rows = 30) {
    if (p.Send(Message("open",
                       {{"machine", id}, {"session", "work"}, {"cols", cols}, {"rows", rows}}))) {
      return false;
    }
    return p.WaitOutput(id, "work", text, 10s);
  }

  int otherThan(int a, int b = -1) const {
    for (int i = 0; i < kNodes; ++i) {
      if (i != a && i != b && !dead_[i]) return i;
    }
    return -1;
  }

  // SIGKILL, as a node dies.
  void kill(int node) {
    nodes_[node]->Kill();
    dead_[node] = true;
  }

  support::TempDir dir_;
  std::array<bool, kNodes> dead_{};
  support::PrivateTmux tmux_;
  std::array<std::unique_ptr<servetest::Relay>, kNodes> nodes_;
  std::unique_ptr<faults::Child> redis_, proxy_, bridge_;
  std::uint16_t publicPort_ = 0, redisPort_ = 0;
  std::string storeURL_;  // the PostgreSQL database every node shares
  std::string token_;
};

TEST_F(Cluster, ATerminalWorksAcrossNodesAndSurvivesTheLossOfANode) {
  int bridgeAt = startBridge();
  ASSERT_GE(bridgeAt, 0);
  int pageAt = otherThan(bridgeAt);
  int thirdAt = otherThan(bridgeAt, pageAt);
  std::string cookie;
  auto alice = page("alice", kAlicePassword, pageAt, &cookie);
  ASSERT_TRUE(waitMachine(*alice, Online)) << nodes_[pageAt]->Log();
  const std::string id = Str(*alice->Machine("box"), "id");

  // Create, open, type and resize from a node that does not hold the bridge.
  ASSERT_FALSE(alice->Send(
      Message("session_create", {{"machine", id}, {"name", "work"}, {"command", "sh"}})));
  ASSERT_TRUE(waitMachine(*alice, [](auto m) { return showsSession(m, "work"); }));
  ASSERT_TRUE(tmux_.HasSession("tmb-work"));
  ASSERT_FALSE(alice->Send(
      Message("open", {{"machine", id}, {"session", "work"}, {"cols", 100}, {"rows", 30}})));
  ASSERT_TRUE(alice->WaitType("reset"));
  EXPECT_TRUE(typeAndSee(*alice, id, "echo vell$((6*7))", "vell42")) << alice->Output(id, "work");
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "100x30"; }, 10s))
      << paneSize("work");
  ASSERT_FALSE(alice->Send(
      Message("resize", {{"machine", id}, {"session", "work"}, {"cols", 90}, {"rows", 25}})));
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "90x25"; }, 10s))
      << paneSize("work");

  // A second page on the third node sees the same screen, and its input reaches both.
  auto second = page("alice", kAlicePassword, thirdAt);
  EXPECT_TRUE(openAndSee(*second, id, "vell42", 80, 24)) << second->Output(id, "work");
  // The newcomer has not typed: the size is still the first page's.
  EXPECT_EQ(paneSize("work"), "90x25");
  EXPECT_TRUE(typeAndSee(*second, id, "echo two$((1+1))", "two2")) << second->Output(id, "work");
  EXPECT_TRUE(alice->WaitOutput(id, "work", "two2")) << alice->Output(id, "work");
  // Who typed last decides the size, whichever node their page is on.
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "80x24"; }, 10s))
      << paneSize("work");
  EXPECT_TRUE(typeAndSee(*alice, id, "echo three$((1+2))", "three3")) << alice->Output(id, "work");
  EXPECT_TRUE(support::WaitUntil([&] { return paneSize("work") == "90x25"; }, 10s))
      << paneSize("work");
  // The second page closes its terminal: the first still gets the output; opened again, the
  // second gets the screen again.
  ASSERT_FALSE(second->Send(Message("close", {{"machine", id}, {"session", "work"}})));
  EXPECT_TRUE(typeAndSee(*alice, id, "echo four$((2+2))", "four4")) << alice->Output(id, "work");
  EXPECT_TRUE(openAndSee(*second, id, "four4", 90, 25)) << second->Output(id, "work");

  // The bridge's node dies: the machine shows offline within 10 s, the bridge comes back through
  // HAProxy to another node, and the terminal is replayed and usable again.
  kill(bridgeAt);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitMachine(
      *alice, [](auto m) { return m != nullptr && !Online(m); }, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 10s);
  std::size_t resets = alice->Resets(id, "work");
  ASSERT_TRUE(waitMachine(*alice, Online, 20s));
  EXPECT_GE(bridgeNode(), 0);
  ASSERT_TRUE(
      alice->WaitFor([&](const json::object&) { return alice->Resets(id, "work") > resets; }));
  EXPECT_TRUE(alice->WaitOutput(id, "work", "two2")) << alice->Output(id, "work");
  EXPECT_TRUE(typeAndSee(*alice, id, "echo back$((3+4))", "back7")) << alice->Output(id, "work");
  // Every terminal is usable again within 10 s of the death (the bridge waits 5 s to dial again).
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 10s);

  // The first page's node dies: the page dials again through HAProxy, is still signed in, and
  // its terminal resumes with the screen replayed.
  int pageNode = pageAt;
  kill(pageNode);
  auto pageKilled = std::chrono::steady_clock::now();
  EXPECT_TRUE(alice->WaitClosed(10s));
  std::unique_ptr<Page> again;
  for (int tries = 0; tries < 20 && !again; ++tries) {
    auto p = std::make_unique<Page>();
    standin::TestClient::Options o;
    o.target = "/ws/client";
    o.host = "127.0.0.1:" + std::to_string(publicPort_);
    o.readLimit = 64 * 1024 * 1024;
    o.headers.emplace_back("Cookie", "vellicor_session=" + cookie);
    o.headers.emplace_back("Origin", publicOrigin());
    if (!p->Socket().Connect(publicPort_, o, 10s) && p->WaitType("hello", 5s)) {
      again = std::move(p);
    } else {
      std::this_thread::sleep_for(250ms);
    }
  }
  ASSERT_TRUE(again) << "the page could not dial again through HAProxy";
  ASSERT_TRUE(waitMachine(*again, Online));
  EXPECT_TRUE(openAndSee(*again, id, "back7", 90, 25)) << again->Output(id, "work");
  EXPECT_TRUE(typeAndSee(*again, id, "echo again$((5+5))", "again10")) << again->Output(id, "work");
  EXPECT_LE(std::chrono::steady_clock::now() - pageKilled, 10s);

  // Closing the session from a page ends it on the machine and every page's terminal on it.
  ASSERT_FALSE(again->Send(Message("session_close", {{"machine", id}, {"name", "work"}})));
  auto ended = again->WaitType("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(Str(*ended, "session"), "work");
  EXPECT_TRUE(second->WaitType("ended"));
  EXPECT_TRUE(waitMachine(*second, [](auto m) { return Online(m) && !showsSession(m, "work"); }));
  EXPECT_FALSE(tmux_.HasSession("tmb-work"));
}

TEST_F(Cluster, RoutingAndPresenceComeBackAfterRedisRestarts) {
  ASSERT_FALSE(tmux_.NewSession("tmb-work"));
  int bridgeAt = startBridge();
  ASSERT_GE(bridgeAt, 0);
  int pageAt = otherThan(bridgeAt);
  auto alice = page("alice", kAlicePassword, pageAt);
  ASSERT_TRUE(waitMachine(*alice, [](auto m) { return showsSession(m, "work"); }));
  const std::string id = Str(*alice->Machine("box"), "id");
  EXPECT_TRUE(openAndSee(*alice, id, "")) << alice->Output(id, "work");
  EXPECT_TRUE(typeAndSee(*alice, id, "echo one$((0+1))", "one1")) << alice->Output(id, "work");

  redis_->Signal(SIGKILL);
  redis_->Wait(10s);
  // Without Redis a node is not ready (the balancer sends nobody new to it), though it lives.
  auto readyz = [&] { return servetest::Http(nodes_[pageAt]->Port(), "GET", "/readyz").status; };
  EXPECT_TRUE(support::WaitUntil([&] { return readyz() == 503; }, 15s));
  EXPECT_EQ(servetest::Http(nodes_[pageAt]->Port(), "GET", "/healthz").status, 200);
  startRedis();
  auto restarted = std::chrono::steady_clock::now();
  // Presence and routing are back within 10 s: the machine is online and input goes through.
  bool through = false;
  while (!through && std::chrono::steady_clock::now() - restarted < 10s) {
    through = typeAndSee(*alice, id, "echo red$((2*5))", "red10", 1s);
  }
  EXPECT_TRUE(through) << alice->Output(id, "work") << nodes_[pageAt]->Log();
  EXPECT_TRUE(Online(alice->Machine("box")));
  EXPECT_TRUE(support::WaitUntil([&] { return readyz() == 200; }, 10s));
  // A node that starts only now learns the machine from the keys written again since the restart.
  int third = otherThan(bridgeAt, pageAt);
  kill(third);
  nodes_[third]->Start(nodeOptions());
  dead_[third] = false;
  auto late = page("alice", kAlicePassword, third);
  EXPECT_TRUE(waitMachine(
      *late, [](auto m) { return showsSession(m, "work"); }, 10s))
      << nodes_[third]->Log();
  EXPECT_TRUE(openAndSee(*late, id, "red10")) << late->Output(id, "work");
  // A node that starts leaves the store's record of the others' machines as it is.
  EXPECT_NE(nodes_[0]->Command({"machine", "list"}).second.find("online"), std::string::npos);
}

// A node that dies with a bridge cannot record it offline: the nodes that see its key expire do.
TEST_F(Cluster, TheMachinesOfADeadNodeAreRecordedOffline) {
  int bridgeAt = startBridge();
  ASSERT_GE(bridgeAt, 0);
  auto alice = page("alice", kAlicePassword, otherThan(bridgeAt));
  ASSERT_TRUE(waitMachine(*alice, Online));
  auto listed = [&] { return nodes_[0]->Command({"machine", "list"}).second; };
  EXPECT_TRUE(support::WaitUntil([&] { return listed().find("online") != std::string::npos; }, 10s))
      << listed();
  kill(bridgeAt);
  bridge_->Signal(SIGKILL);  // before its 5 s pause ends: it never comes back
  ASSERT_TRUE(waitMachine(
      *alice, [](auto m) { return m != nullptr && !Online(m); }, 10s));
  EXPECT_TRUE(
      support::WaitUntil([&] { return listed().find("offline") != std::string::npos; }, 10s))
      << listed();
}

// A page that stops reading on one node falls behind there alone: the page on another node keeps
// up with the output, and the slow one, once it reads again, is given the screen afresh.
TEST_F(Cluster, ASlowPageOnOneNodeHoldsUpNobodyOnTheOthers) {
  ASSERT_FALSE(tmux_.Tmux({"set-option", "-g", "history-limit", "0"}));
  ASSERT_FALSE(tmux_.NewSession("tmb-work"));
  int bridgeAt = startBridge();
  ASSERT_GE(bridgeAt, 0);
  int fastAt = otherThan(bridgeAt);
  int slowAt = otherThan(bridgeAt, fastAt);
  auto fast = page("alice", kAlicePassword, fastAt);
  auto slow = page("alice", kAlicePassword, slowAt, nullptr, true);
  ASSERT_TRUE(waitMachine(*fast, [](auto m) { return showsSession(m, "work"); }));
  ASSERT_TRUE(waitMachine(*slow, [](auto m) { return showsSession(m, "work"); }));
  const std::string id = Str(*fast->Machine("box"), "id");
  for (Page* p : {fast.get(), slow.get()}) {
    ASSERT_FALSE(p->Send(
        Message("open", {{"machine", id}, {"session", "work"}, {"cols", 200}, {"rows", 50}})));
    ASSERT_TRUE(p->WaitType("reset"));
  }
  // Far more output than a page's budget at its node (1 MiB), which the slow page does not read.
  const std::size_t before = slow->Resets(id, "work");
  ASSERT_FALSE(fast->Send(Message(
      "input",
      {{"machine", id},
       {"session", "work"},
       {"data", Base64("for i in $(seq 1 40); do seq 1 100000; done; echo DONE$((20+1))\r")}})));
  const std::size_t bulk = 8 * 1024 * 1024;
  EXPECT_TRUE(fast->WaitFor(
      [&](const json::object&) {
        return fast->OutputMessageBytes(id, "work") > bulk ||
               fast->Output(id, "work").find("DONE21") != std::string::npos;
      },
      120s));
  EXPECT_TRUE(fast->WaitOutput(id, "work", "DONE21", 120s));
  // The slow page reads again: what it missed was dropped at its node, and it gets a reset and the
  // screen as it is now.
  EXPECT_TRUE(slow->WaitOutput(id, "work", "DONE21", 60s)) << slow->Output(id, "work").size();
  EXPECT_GT(slow->Resets(id, "work"), before);
  // Both still work.
  EXPECT_TRUE(typeAndSee(*slow, id, "echo slow$((1+1))", "slow2"));
  EXPECT_TRUE(fast->WaitOutput(id, "work", "slow2"));
}

// A newer connection of the machine on another node replaces the older one, as on one node, and
// the terminal follows it.
TEST_F(Cluster, ANewerBridgeOnAnotherNodeReplacesTheOlder) {
  ASSERT_FALSE(tmux_.NewSession("tmb-work"));
  auto first = faults::StartBridge("ws://127.0.0.1:" + std::to_string(nodes_[0]->Port()), token_,
                                   faults::BridgeEnv());
  ASSERT_TRUE(first->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s));
  auto alice = page("alice", kAlicePassword, 2);
  ASSERT_TRUE(waitMachine(*alice, [](auto m) { return showsSession(m, "work"); }));
  const std::string id = Str(*alice->Machine("box"), "id");
  EXPECT_TRUE(openAndSee(*alice, id, ""));
  EXPECT_TRUE(typeAndSee(*alice, id, "echo one$((0+1))", "one1")) << alice->Output(id, "work");

  std::size_t resets = alice->Resets(id, "work");
  bridge_ = faults::StartBridge("ws://127.0.0.1:" + std::to_string(nodes_[1]->Port()), token_,
                                faults::BridgeEnv());
  ASSERT_TRUE(bridge_->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s));
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        return nodes_[0]->Log().find(
                   "Closing the bridge of machine box: replaced by a newer "
                   "connection of this machine") != std::string::npos;
      },
      10s))
      << nodes_[0]->Log();
  // The page's terminal is attached again through the newer connection.
  ASSERT_TRUE(
      alice->WaitFor([&](const json::object&) { return alice->Resets(id, "work") > resets; }, 10s));
  EXPECT_TRUE(typeAndSee(*alice, id, "echo two$((1+1))", "two2")) << alice->Output(id, "work");
  first->Signal(SIGKILL);
}

TEST_F(Cluster, AUserCannotReachAnotherUsersMachineOnAnotherNode) {
  ASSERT_FALSE(tmux_.NewSession("tmb-work"));
  int bridgeAt = startBridge();
  ASSERT_GE(bridgeAt, 0);
  int pageAt = otherThan(bridgeAt);
  auto alice = page("alice", kAlicePassword, pageAt);
  ASSERT_TRUE(waitMachine(*alice, [](auto m) { return showsSession(m, "work"); }));
  const std::string id = Str(*alice->Machine("box"), "id");

  auto bob = page("bob", kBobPassword, pageAt);
  EXPECT_EQ(bob->Machine("box"), nullptr);
  // Each refused as on one node: the machine is not known to bob, and nothing of his is open.
  const std::pair<std::string, std::string> requests[] = {
      {Message("open", {{"machine", id}, {"session", "work"}, {"cols", 80}, {"rows", 24}}),
       "no such machine"},
      {Message("input", {{"machine", id}, {"session", "work"}, {"data", Base64("echo bad\r")}}),
       "that session is not open here"},
      {Message("resize", {{"machine", id}, {"session", "work"}, {"cols", 50}, {"rows", 10}}),
       "that session is not open here"},
      {Message("session_create", {{"machine", id}, {"name", "evil"}}), "no such machine"},
      {Message("session_close", {{"machine", id}, {"name", "work"}}), "no such machine"},
  };
  for (const auto& [request, message] : requests) {
    ASSERT_FALSE(bob->Send(request));
    auto refused = bob->WaitType("error");
    ASSERT_TRUE(refused) << request;
    EXPECT_EQ(Str(*refused, "message"), message) << request;
  }
  EXPECT_EQ(bob->Output(id, "work"), "");
  EXPECT_FALSE(tmux_.HasSession("tmb-evil"));
  EXPECT_TRUE(tmux_.HasSession("tmb-work"));
}

}  // namespace
