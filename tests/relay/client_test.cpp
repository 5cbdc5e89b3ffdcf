// The relay connection as the relay sees it: upgrade, hello, frames, keep-alive, closes, limits,
// reconnects and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <cstdlib>
#include <thread>

#include "client_fixture.hpp"
#include "support/standin/frame.hpp"
#include "support/standin/pki.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/tmux_stand_in.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using support::ClientFixture;

class ClientTest : public ClientFixture {
 protected:
  void SetUp() override { ASSERT_FALSE(relay_.Start()) << "stand-in did not start"; }

  // Starts the client against the stand-in and returns its first connection, hello read.
  std::shared_ptr<standin::Conn> Connect(relay::Timings t = support::FastTimings()) {
    Start(relay_.Url(), "T", t);
    auto conn = relay_.Accept(5s);
    if (!conn) return nullptr;
    auto hello = NextMessage(*conn);
    if (!hello || hello->Type != protocol::TypeBridgeHello) return nullptr;
    return conn;
  }
};

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(ClientTest, UpgradeRequestThenHelloWithTheBridgeSessions) {
  ASSERT_FALSE(tmux_.NewSession("tmb-alpha"));
  ASSERT_FALSE(tmux_.NewSession("work"));
  const std::string token = "s3cr#t+tok en";
  Start(relay_.Url(), token);

  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  const auto& req = conn->Request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ws/bridge?token=s3cr%23t%2Btok%20en");
  EXPECT_EQ(req.version, 11u);
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "User-Agent", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(req.Find("Host"), "127.0.0.1:" + std::to_string(relay_.Port()));
  EXPECT_EQ(req.Find("Connection"), "Upgrade");
  EXPECT_EQ(req.Find("Upgrade"), "websocket");
  EXPECT_EQ(req.Find("Sec-WebSocket-Version"), "13");
  auto key = req.Find("Sec-WebSocket-Key").value_or("");
  EXPECT_EQ(key.size(), 24u);
  // 16 fresh random bytes in base64.
  char raw[24];
  EXPECT_EQ(boost::beast::detail::base64::decode(raw, key.data(), key.size()).first, 16u);

  auto hello = NextMessage(*conn);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Type, "bridge_hello");
  protocol::BridgeHelloPayload p;
  ASSERT_FALSE(hello->ParsePayload(p));
  EXPECT_EQ(p.Version, "0.5.1");
  EXPECT_EQ(p.Hostname, hostName());
  EXPECT_EQ(p.OS, "linux");
  ASSERT_TRUE(p.Sessions);
  ASSERT_EQ(p.Sessions->size(), 1u);
  EXPECT_EQ((*p.Sessions)[0].Name, "alpha");
  EXPECT_EQ((*p.Sessions)[0].Window, "0");

  EXPECT_TRUE(logs_.WaitOut("Connected!\n", 10s));
  EXPECT_EQ(logs_.Count("Connecting to 127.0.0.1:" + std::to_string(relay_.Port())), 1);
  StopClient();
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
}

// A message longer than 4096 bytes (here the replay of a long history) leaves as masked frames
// of 4096 bytes, the last one shorter, with nothing but pings between them.
TEST_F(ClientTest, LongMessagesLeaveAsMaskedFramesOfAtMost4096Bytes) {
  ASSERT_FALSE(tmux_.NewSession("tmb-big"));
  ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-big:", "seq 1 2000", "Enter"}));
  ASSERT_TRUE(support::WaitUntil([&] {
    auto n = tmux_.TmuxOutput({"display-message", "-p", "-t", "=tmb-big:", "#{history_size}"});
    return n && std::atoi(n->c_str()) >= 1900;
  }));
  relay_.SetRawMode(true);
  Start(relay_.Url());
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  auto hello = conn->NextFrame(5s);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->fin);
  EXPECT_EQ(hello->opcode, standin::kOpText);
  EXPECT_TRUE(hello->masked);
  EXPECT_NE(hello->payload.find("bridge_hello"), std::string::npos);

  ASSERT_TRUE(conn->Send(R"({"type":"attach","payload":{"session":"big","cols":80,"rows":24}})"));
  std::vector<standin::Frame> frames;
  std::string joined;
  while (frames.empty() || !frames.back().fin) {
    auto f = conn->NextFrame(5s);
    ASSERT_TRUE(f);
    if (f->opcode == standin::kOpPing) continue;  // a ping may come between fragments
    frames.push_back(*f);
    joined += f->payload;
  }
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? standin::kOpText : standin::kOpContinuation) << i;
    EXPECT_EQ(frames[i].fin, i + 1 == frames.size()) << i;
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i].payload.size(), 4096u) << i;
    } else {
      EXPECT_LE(frames[i].payload.size(), 4096u);
    }
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_NE(frames[i].maskKey, (std::array<uint8_t, 4>{})) << i;
  }
  auto msg = protocol::Decode(joined);
  ASSERT_TRUE(msg) << joined.substr(0, 200);
  EXPECT_EQ(msg->Type, protocol::TypeOutput);
  protocol::OutputPayload out;
  ASSERT_FALSE(msg->ParsePayload(out));
  EXPECT_EQ(out.Session, "big");
  EXPECT_NE(out.Data.find("\n1900"), std::string::npos);
}

// Output that piles up while the relay does not read leaves in large writes; every message must
// still arrive whole, and a pong the relay asks for while such a write is blocked (its socket
// buffers full) must come through without breaking one. Over plain TCP and over TLS, where a
// batch's records are encrypted at once and leave as the socket takes them.
class PiledUpOutput : public ClientFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PiledUpOutput, ArrivesWholeWithPongsBetween) {
  const bool tls = GetParam();
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  // A small receive buffer: full soon after the relay stops reading.
  ASSERT_FALSE(relay_.Start({.tls = tls,
                             .certFile = pki.Server().cert,
                             .keyFile = pki.Server().key,
                             .receiveBuffer = 64 * 1024}));
  support::ScopedEnv trust("SSL_CERT_FILE", pki.CaFile());
  ASSERT_FALSE(tmux_.NewSession("tmb-flood"));
  Start(relay_.Url());
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  auto hello = NextMessage(*conn);
  ASSERT_TRUE(hello && hello->Type == protocol::TypeBridgeHello);
  ASSERT_TRUE(conn->Send(R"({"type":"attach","payload":{"session":"flood","cols":80,"rows":24}})"));
  ASSERT_TRUE(conn->Receive(5s)) << "nothing drawn after the attach";
  ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-flood:", "yes vellicor-flood", "Enter"}));

  auto wholeOutput = [](const std::string& text) {
    auto msg = protocol::Decode(text);
    protocol::OutputPayload out;
    return msg && msg->Type == protocol::TypeOutput && !msg->ParsePayload(out) &&
           out.Session == "flood";
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(conn->StallReading(true));
    std::this_thread::sleep_for(500ms);  // the writer blocks on the full socket
    // Appended rather than "r" + to_string(...): GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string tag = "r";
    tag += std::to_string(round);
    ASSERT_TRUE(conn->Ping(tag));
    std::this_thread::sleep_for(100ms);  // the ping is read and its pong written meanwhile
    ASSERT_TRUE(conn->StallReading(false));
    EXPECT_EQ(conn->NextPong(5s), tag);
    for (int i = 0; i < 300; ++i) {
      auto got = conn->Receive(5s);
      ASSERT_TRUE(got) << "round " << round << ", message " << i;
      ASSERT_TRUE(wholeOutput(*got)) << "round " << round << ": " << got->substr(0, 200);
    }
  }
  EXPECT_EQ(relay_.Connections(), 1u);
  EXPECT_EQ(logs_.Count("Write error: "), 0);
  (void)tmux_.Tmux({"send-keys", "-t", "=tmb-flood:", "C-c", ""});
  StopClient();  // before the environment above is restored under it
}

INSTANTIATE_TEST_SUITE_P(Transports, PiledUpOutput, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Writes that keep succeeding never trip the deadline; one that stalls does, and the bridge
// dials again.
TEST_F(ClientTest, StalledWriteEndsTheConnectionAtTheWriteDeadline) {
  // A relay whose small buffers fill quickly once it stops reading.
  standin::Relay relay;
  standin::StartOptions small;
  small.receiveBuffer = 64 * 1024;
  ASSERT_FALSE(relay.Start(small));
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  // Only the write deadline may end the connection.
  auto t = support::FastTimings();
  t.pongWait = 60s;
  Start(relay.Url(), "T", t);
  auto conn = relay.Accept(5s);
  ASSERT_TRUE(conn);
  auto hello = NextMessage(*conn);
  ASSERT_TRUE(hello && hello->Type == protocol::TypeBridgeHello);
  ASSERT_TRUE(conn->Send(R"({"type":"attach","payload":{"session":"w","cols":80,"rows":24}})"));
  ASSERT_TRUE(conn->Receive(5s)) << "nothing drawn after the attach";
  // A line every 100 ms for longer than the deadline in all, each write quick.
  ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-w:",
                           "for i in $(seq 40); do echo tick$i; sleep 0.1; done", "Enter"}));
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto got = conn->Receive(1s);
        if (!got) return false;
        auto msg = protocol::Decode(*got);
        protocol::OutputPayload out;
        return msg && !msg->ParsePayload(out) && out.Data.find("tick40") != std::string::npos;
      },
      15s));
  EXPECT_EQ(logs_.Count("Write error: "), 0);

  // Then output without end while the relay stops reading: the socket buffers fill and a write
  // stalls past the deadline.
  ASSERT_TRUE(conn->StallReading(true));
  ASSERT_FALSE(tmux_.Tmux({"send-keys", "-t", "=tmb-w:", "yes vellicor-stall", "Enter"}));
  // How soon the buffers fill depends on how fast tmux redraws: under ThreadSanitizer on a busy
  // machine that took up to half a minute.
  EXPECT_TRUE(logs_.WaitLog("Write error: i/o timeout: write took longer than 2s", 75s))
      << testing::PrintToString(logs_.Lines());
  EXPECT_TRUE(relay.Accept(10s)) << "no new connection after the write deadline";
  (void)tmux_.Tmux({"send-keys", "-t", "=tmb-w:", "C-c", ""});
  StopClient();  // before its relay goes
}

TEST_F(ClientTest, PingsAreAnsweredAndInvalidMessagesLoggedWithoutDisconnecting) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Ping("abc"));
  EXPECT_EQ(conn->NextPong(10s), "abc");

  ASSERT_TRUE(conn->Send("not json"));
  EXPECT_TRUE(logs_.WaitLog("Invalid message: ", 10s));
  ASSERT_TRUE(conn->SendOversized(65536));  // exactly at the limit: read, and not JSON either
  ASSERT_TRUE(conn->Ping("still"));
  EXPECT_EQ(conn->NextPong(10s), "still");
  EXPECT_EQ(logs_.Count("Invalid message: "), 2);
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(ClientTest, WritersPingTheRelayPeriodically) {
  auto t = support::FastTimings();
  t.pingPeriod = 200ms;
  auto conn = Connect(t);
  ASSERT_TRUE(conn);
  auto ping = conn->NextPing(10s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, "");
}

TEST_F(ClientTest, BusyHandlersDoNotMakeTheRelayLookDead) {
  // Each creation of a "tmb-slow…" session takes a tenth of a second, so fifty of them keep the
  // handlers busy for five seconds and the reader waiting for room for about two, with the relay's
  // pongs unread in the socket meanwhile: longer than the pong wait.
  support::TempDir bin;
  ASSERT_FALSE(support::WriteTmuxStandIn(bin.Path(), "*new-session*tmb-slow*", "sleep 0.1"));
  const char* systemPath = std::getenv("PATH");
  support::ScopedEnv path("PATH", bin.Path() + ":" + (systemPath ? systemPath : "/usr/bin:/bin"));

  auto t = support::FastTimings();
  t.pongWait = 1s;
  t.pingPeriod = 200ms;
  t.healthCheck = 200ms;
  auto conn = Connect(t);
  ASSERT_TRUE(conn);
  std::string burst;
  for (int i = 0; i < 50; ++i) {
    burst +=
        standin::MakeFrame(standin::kOpText, R"({"type":"session_create","payload":{"name":"slow)" +
                                                 std::to_string(i) + "\"}}");
  }
  burst += standin::MakeFrame(standin::kOpText,
                              R"({"type":"session_create","payload":{"name":"last"}})");
  ASSERT_TRUE(conn->SendRaw(burst));

  // The last creation is answered on the same connection.
  bool answered = false;
  for (int i = 0; i < 60 && !answered; ++i) {
    auto msg = NextMessage(*conn, 500ms);
    answered = msg && msg->Type == protocol::TypeSessionList &&
               std::string_view(msg->Payload).find("\"last\"") != std::string_view::npos;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(logs_.Count("Connection appears dead"), 0);
  EXPECT_EQ(relay_.Connections(), 1u);
  // Sessions' creations run side by side, so the last may be answered before the slow ones end:
  // the client goes before PATH is put back under the tmux commands it still runs.
  StopClient();
}

struct CloseCase {
  uint16_t code;
  std::string reason;
  std::string logged;  // the Read error line's text, or empty when none is logged
  uint16_t answer;     // the code of the bridge's close frame
  std::string answerReason;
};

class ClientCloseTest : public ClientTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClientCloseTest, RelayCloseIsAnsweredAndTheBridgeReconnects) {
  const auto& c = GetParam();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Close(c.code, c.reason));
  auto closed = conn->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, c.answer);
  EXPECT_EQ(closed->reason, c.answerReason);

  ASSERT_TRUE(logs_.WaitLog("Disconnected, reconnecting in 5s...", 10s));
  auto next = relay_.Accept(5s);
  ASSERT_TRUE(next);
  if (c.logged.empty()) {
    EXPECT_EQ(logs_.Count("Read error"), 0);
  } else {
    EXPECT_EQ(logs_.Count("Read error: " + c.logged), 1);
  }
}

// A valid code is answered with itself; a code no close frame may carry (reserved, unassigned or
// out of range) is a protocol error, answered with 1002, like a malformed frame.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClientCloseTest,
    ::testing::Values(
        // A normal close, with or without a reason, is no read error.
        CloseCase{1000, "bye now", "", 1000, ""}, CloseCase{1001, "", "", 1001, ""},
        CloseCase{1011, "", "websocket: close 1011 (internal server error)", 1011, ""},
        CloseCase{3000, "", "websocket: close 3000", 3000, ""},
        CloseCase{4000, "custom", "websocket: close 4000: custom", 4000, ""},
        CloseCase{4999, "last", "websocket: close 4999: last", 4999, ""},
        CloseCase{5000, "", "", 1002, "invalid close code"},
        CloseCase{65535, "far out", "", 1002, "invalid close code"},
        CloseCase{999, "", "", 1002, "invalid close code"},
        CloseCase{1004, "", "", 1002, "invalid close code"},
        CloseCase{1016, "", "", 1002, "invalid close code"},
        CloseCase{2999, "", "", 1002, "invalid close code"}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST_F(ClientTest, OversizedMessageIsRefusedWith1009) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendOversized(65537));
  auto closed = conn->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, 1009);
  EXPECT_TRUE(relay_.Accept(5s));  // reconnected
  EXPECT_EQ(logs_.Count("Read error"), 0);
}

// A malformed frame ends the connection with one close frame: 1002 and a few words on what was
// wrong. (Each kind of broken frame and its close code: tests/input/frames_test.cpp.)
TEST_F(ClientTest, MalformedFramesAreRefusedWith1002AndAReason) {
  using standin::MakeClosePayload;
  using standin::MakeFrame;
  struct Case {
    std::string label;
    std::string bytes;
    std::string reason;  // of the bridge's close 1002
  };
  const std::vector<Case> cases = {
      {"RSV1 set", MakeFrame(0x40 | standin::kOpText, "x"), "reserved bits set"},
      {"reserved data opcode", MakeFrame(0x3, "x"), "reserved opcode"},
      {"reserved control opcode", MakeFrame(0xB, ""), "reserved opcode"},
      {"fragmented ping", MakeFrame(standin::kOpPing, "p", false), "fragmented control frame"},
      {"ping over 125 bytes", MakeFrame(standin::kOpPing, std::string(126, 'p')),
       "control frame too long"},
      {"continuation without a start", MakeFrame(standin::kOpContinuation, "x"),
       "unexpected continuation frame"},
      {"new message before the last ended",
       MakeFrame(standin::kOpText, "a", false) + MakeFrame(standin::kOpText, "b"),
       "continuation frame expected"},
      {"masked by the relay", standin::MakeMaskedFrame(standin::kOpText, "x", {1, 2, 3, 4}),
       "masked frame"},
      {"length not minimal", std::string("\x81\x7e\x00\x02{}", 6), "invalid frame length"},
      {"close of one byte", MakeFrame(standin::kOpClose, "\x03"), "invalid close frame"},
      {"close code 1005", MakeFrame(standin::kOpClose, MakeClosePayload(1005)),
       "invalid close code"},
      {"close code 5000", MakeFrame(standin::kOpClose, MakeClosePayload(5000)),
       "invalid close code"},
      {"close reason not UTF-8", MakeFrame(standin::kOpClose, MakeClosePayload(1000, "bye\xff")),
       "invalid close reason"},
  };
  relay_.SetRawMode(true);  // every frame the bridge sends is seen, close frames included
  Start(relay_.Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = relay_.Accept(5s);  // the first, then the bridge's reconnection after each case
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->NextFrame(5s));  // the hello
    ASSERT_TRUE(conn->SendRaw(c.bytes));
    ASSERT_TRUE(conn->WaitDisconnected(5s));
    std::vector<standin::Frame> closes;
    while (auto f = conn->NextFrame(0ms)) {
      if (f->opcode == standin::kOpClose) closes.push_back(*f);
    }
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].masked);
    EXPECT_EQ(closes[0].CloseCode(), 1002);
    EXPECT_EQ(closes[0].CloseReason(), c.reason);
  }
  EXPECT_EQ(logs_.Count("Read error"), 0);
}

TEST_F(ClientTest, SilentRelayIsDroppedByTheReadDeadline) {
  relay_.SetRawMode(true);  // raw: pings go unanswered and nothing is sent
  auto t = support::FastTimings();
  t.pongWait = 1s;
  t.healthCheck = 10s;  // out of the way: the read deadline alone must act
  Start(relay_.Url(), "T", t);
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->WaitDisconnected(4s));
  EXPECT_TRUE(relay_.Accept(5s));
}

TEST_F(ClientTest, MissingPongsAreNoticedByTheHealthCheck) {
  relay_.SetRawMode(true);
  auto t = support::FastTimings();
  t.pongWait = 1s;
  t.pingPeriod = 200ms;
  t.healthCheck = 300ms;
  Start(relay_.Url(), "T", t);
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  // Messages keep the read deadline moving; only the pongs are missing.
  bool dead = false;
  for (int i = 0; i < 40 && !dead; ++i) {
    conn->SendRaw(standin::MakeFrame(standin::kOpText, "{\"type\":\"detach\"}"));
    dead = logs_.WaitLog("Connection appears dead (no pong for 1.", 100ms);
  }
  EXPECT_TRUE(dead);
  EXPECT_TRUE(logs_.WaitLog("s), forcing reconnect", 10s));
  EXPECT_TRUE(relay_.Accept(5s));
}

TEST_F(ClientTest, FailedDialsAreRetriedAndCloseEndsTheWait) {
  auto t = support::FastTimings();
  t.retryDelay = 60s;
  // A loopback port with no listener: the stand-in's own port after it is gone is not reliable,
  // so take a port from a socket that is bound but not listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  Start("http://127.0.0.1:" + port, "T", t);
  EXPECT_TRUE(logs_.WaitLog("Connection failed: dial failed: dial tcp 127.0.0.1:" + port +
                                ": Connection refused, retrying in 5s...",
                            5s));
  client_->Close();
  EXPECT_TRUE(Returned(10s));
  close(fd);
}

TEST_F(ClientTest, DialFailuresAreReportedAndRetried) {
  struct Case {
    std::string url;
    unsigned reject;
    bool silent;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"localhost:8080", 0, false, "Connection failed: dial failed: malformed ws or wss URL"},
      {"", 401, false, "Connection failed: dial failed: websocket: bad handshake"},
      {"", 0, true, "Connection failed: dial failed: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    relay_.RejectUpgrades(c.reject);
    relay_.SetSilent(c.silent);
    auto t = support::FastTimings();
    t.dialTimeout = 500ms;
    Start(c.url.empty() ? relay_.Url() : c.url, "tok123", t);
    EXPECT_TRUE(logs_.WaitLog(c.logged, 5s));
    // Retried: the same failure again after the pause.
    auto first = logs_.Count(c.logged);
    for (int i = 0; i < 50 && logs_.Count(c.logged) == first; ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_GT(logs_.Count(c.logged), first);
    StopClient();
  }
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
}

TEST_F(ClientTest, CloseEndsTheConnectionWithoutACloseMessage) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  client_->Close();
  EXPECT_TRUE(Returned(10s));
  auto closed = conn->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->frame);
}

TEST_F(ClientTest, ShutdownFromTheRelayEndsConnectAndRun) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      R"({"type":"bridge_ready","payload":{"machine_id":"m1","machine_name":"laptop"}})"));
  EXPECT_TRUE(logs_.WaitOut("Registered as: laptop\n", 10s));
  ASSERT_TRUE(conn->Send(R"({"type":"bridge_shutdown"})"));
  ASSERT_TRUE(conn->Send(R"({"type":"bridge_shutdown"})"));
  EXPECT_TRUE(Returned(10s));
  EXPECT_TRUE(logs_.WaitLog("Received shutdown command from server, exiting...", 10s));
  EXPECT_TRUE(conn->WaitDisconnected(10s));
}

// The real timers: the pause before a new dial is 5 seconds.
TEST_F(ClientTest, ReconnectsFiveSecondsAfterADisconnectWithTheDefaultTimers) {
  auto conn = Connect(relay::Timings{});
  ASSERT_TRUE(conn);
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->Drop());
  auto next = relay_.Accept(10s);
  ASSERT_TRUE(next);
  auto waited = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
  EXPECT_EQ(logs_.Count("Read error"), 0);
}

// A relay that restarts closes with 1012: the bridge dials again at once, without its pause (a
// minute here), and logs no read error.
TEST_F(ClientTest, ARestartingRelayIsDialledAgainAtOnce) {
  auto t = support::FastTimings();
  t.retryDelay = 60s;
  auto conn = Connect(t);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Close(1012, "service restart"));
  EXPECT_TRUE(logs_.WaitLog("The relay is restarting, reconnecting now...", 10s));
  EXPECT_TRUE(relay_.Accept(10s));
  EXPECT_EQ(logs_.Count("Read error"), 0);
  EXPECT_EQ(logs_.Count("Disconnected, reconnecting in 5s..."), 0);
}

}  // namespace
