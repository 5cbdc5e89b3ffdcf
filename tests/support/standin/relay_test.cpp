// The stand-in over plain TCP, driven by a Beast client: upgrade, messages, control frames,
// closing, rejections, and the raw mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/standin/relay.hpp"
#include "support/standin/selftest_client.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;      // for what must happen
// A kWait check ends as soon as its event arrives, so the long limit costs nothing in a passing
// test. A kQuiet check sits out its full 300 ms whenever nothing arrives, so each one lengthens
// the run.
constexpr auto kQuiet = 300ms;  // for what must not happen

// Every test gets its own Relay, and so its own port, counters and mode settings. Clients and
// connections are locals of the test body and go before relay_ does.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = relay_.Start();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a relay
    // that is not listening.
    ASSERT_FALSE(err) << err.Text();
  }

  // Connects the client and returns the stand-in's side of the connection.
  std::shared_ptr<Conn> Connect(TestClient& client, TestClient::Options options = {}) {
    // The client goes first: its Connect returns once the upgrade was answered, and Accept then
    // picks up the connection that is waiting. Failures are only EXPECTs because ASSERT cannot be
    // used in a function that returns a value, so callers must check the pointer before using it.
    auto err = client.Connect(relay_.Port(), options, kWait);
    EXPECT_FALSE(err) << err.Text();
    auto conn = relay_.Accept(kWait);
    EXPECT_TRUE(conn);
    return conn;
  }

  Relay relay_;
};

TEST_F(StandinTest, RecordsTheUpgradeRequestAndExchangesMessages) {
  TestClient client;
  auto conn = Connect(client, {.target = "/ws/bridge?token=abc%20def"});
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Status(), 101u);
  EXPECT_FALSE(conn->Raw());
  const UpgradeRequest& req = conn->Request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ws/bridge?token=abc%20def");
  EXPECT_EQ(req.version, 11u);
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.name);
  // The whole list is compared, so an additional header or a different order fails as well. Header
  // names must appear as sent, while Find below ignores case.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  EXPECT_EQ(req.Find("host"), "localhost");
  EXPECT_EQ(req.Find("SEC-WEBSOCKET-VERSION"), "13");
  EXPECT_FALSE(req.Find("Origin"));

  ASSERT_TRUE(conn->Send("hello"));
  auto got = client.Read(kWait);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");

  ASSERT_FALSE(client.Write("up", false, kWait));
  // The explicit length of 3 keeps the leading NUL byte; built from the bare literal, the string
  // would be empty.
  ASSERT_FALSE(client.Write(std::string("\0\1\2", 3), true, kWait));
  auto text = conn->ReceiveMessage(kWait);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, "up");
  EXPECT_FALSE(text->binary);
  auto binary = conn->ReceiveMessage(kWait);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->data, std::string("\0\1\2", 3));
  EXPECT_TRUE(binary->binary);
  EXPECT_FALSE(conn->Receive(kQuiet));
}

TEST_F(StandinTest, PingsAreAnsweredBothWays) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  // The client answers while it reads.
  ASSERT_TRUE(conn->Ping("p1"));
  // The client has no thread of its own: its loop runs only inside its calls. This Read is what
  // lets it take in the ping and send the pong; it fails with a time-out because no message comes.
  EXPECT_FALSE(client.Read(kQuiet));
  EXPECT_EQ(conn->NextPong(kWait), "p1");
  EXPECT_EQ(conn->PongCount(), 1u);

  ASSERT_FALSE(client.Ping("c1", kWait));
  EXPECT_EQ(conn->NextPing(kWait), "c1");
  // Ping returned once the frame was written, without waiting for the answer. This Read resumes
  // the one left under way above and gives the loop time to receive the pong.
  EXPECT_FALSE(client.Read(kQuiet));
  EXPECT_EQ(client.Pongs(), 1u);
  EXPECT_EQ(client.LastPongPayload(), "c1");
}

TEST_F(StandinTest, CloseReportsThePeersAnswer) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->Close(1000, "bye"));
  // Reading is what makes the client see the close frame and echo its code, so WaitClosed below
  // has an answer to report.
  EXPECT_FALSE(client.Read(kWait));
  EXPECT_EQ(client.CloseCode(), 1000);
  EXPECT_EQ(client.CloseReason(), "bye");

  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
  EXPECT_FALSE(conn->Send("too late"));
}

TEST_F(StandinTest, MalformedFrameGetsAProtocolErrorClose) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->SendRaw(MakeFrame(0x40 | kOpText, "x")));  // RSV1 without an extension
  // The same Read that finds the reserved bit set also sends the client's close frame, with 1002
  // for a protocol error.
  EXPECT_FALSE(client.Read(kWait));
  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, 1002);
}

TEST_F(StandinTest, OversizedMessageIsRefusedWithCode1009) {
  TestClient client;
  auto conn = Connect(client, {.readLimit = 65536});
  ASSERT_TRUE(conn);

  // Both sides of the limit are tried: 65536 bytes are exactly the allowed size and pass, while
  // 65537 are one too many and end the connection.
  ASSERT_TRUE(conn->SendOversized(65536));
  auto got = client.Read(kWait);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 65536u);

  ASSERT_TRUE(conn->SendOversized(65537));
  EXPECT_FALSE(client.Read(kWait));
  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);
}

TEST_F(StandinTest, DropEndsTheConnectionWithoutACloseFrame) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->Send("last"));
  // Drop closes at once, so a message still queued might never be written. The Flush makes the
  // first Read below dependable.
  ASSERT_TRUE(conn->Flush(kWait));
  ASSERT_TRUE(conn->Drop());
  EXPECT_TRUE(client.Read(kWait));  // written before the drop
  EXPECT_FALSE(client.Read(kWait));
  EXPECT_EQ(client.CloseCode(), 0);

  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->frame);
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
}

TEST_F(StandinTest, PeerGoingAwayIsSeen) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);
  // Shows that the later true comes from the closed socket and not from a connection that was
  // already over.
  EXPECT_FALSE(conn->WaitDisconnected(kQuiet));

  client.CloseSocket();
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->frame);
}

TEST_F(StandinTest, StalledReadingHoldsBackPongs) {
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->StallReading(true));
  ASSERT_FALSE(client.Ping("s", kWait));
  EXPECT_FALSE(client.Read(kQuiet));
  EXPECT_EQ(client.Pongs(), 0u);
  EXPECT_FALSE(conn->NextPing(kQuiet));

  ASSERT_TRUE(conn->StallReading(false));
  // Stalling delays the ping but does not lose it: once reading resumes, it is queued and answered
  // exactly once.
  EXPECT_EQ(conn->NextPing(kWait), "s");
  EXPECT_FALSE(client.Read(kQuiet));
  EXPECT_EQ(client.Pongs(), 1u);
}

TEST_F(StandinTest, RejectsUpgradesAsToldAndAcceptsLaterOnes) {
  struct Case {
    const char* target;
    unsigned reject;
    unsigned status;
  };
  // With reject at 0 the path alone decides, so the first two rows get 404 although upgrades are
  // accepted. In the last two the status set by RejectUpgrades comes back, whatever the token.
  const Case cases[] = {
      {"/other?token=T", 0, 404},
      {"/ws/bridge/more", 0, 404},
      {"/ws/bridge?token=bad", 401, 401},
      {"/ws/bridge?token=T", 503, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Must come before the client connects, as the setting applies only to connections accepted
    // afterwards.
    relay_.RejectUpgrades(c.reject);
    TestClient client;
    // True means that an error was returned: the client reports a declined upgrade as a failure
    // but still keeps the HTTP status.
    EXPECT_TRUE(client.Connect(relay_.Port(), {.target = c.target}, kWait));
    EXPECT_EQ(client.UpgradeStatus(), c.status);
    auto conn = relay_.Accept(kWait);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Status(), c.status);
    EXPECT_EQ(conn->Request().target, c.target);
    EXPECT_TRUE(conn->WaitDisconnected(kWait));
    EXPECT_FALSE(conn->Send("x"));
  }

  relay_.RejectUpgrades(0);
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Status(), 101u);
  // Rejected connections count too: 4 cases and the accepted one make 5.
  EXPECT_EQ(relay_.Connections(), std::size(cases) + 1);
}

TEST_F(StandinTest, SilentModeNeverAnswersTheUpgrade) {
  relay_.SetSilent(true);
  TestClient client;
  auto err = client.Connect(relay_.Port(), {}, kQuiet);
  // TCP connects normally, and it is the wait for the HTTP answer that runs out after kQuiet.
  // Accept still hands the connection out, since the request was read.
  EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
  auto conn = relay_.Accept(kWait);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Status(), 0u);
  EXPECT_EQ(conn->Request().target, "/ws/bridge?token=T");

  client.CloseSocket();
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
}

TEST_F(StandinTest, RawModeShowsFramesAsTheyArrive) {
  // The mode is settled per connection, so it has to be set before Connect.
  relay_.SetRawMode(true);
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Raw());

  // A long message in fragments of the client's write buffer size.
  std::string message(10000, 'm');
  ASSERT_FALSE(client.Write(message, false, kWait));
  struct Expected {
    bool fin;
    std::uint8_t opcode;
    std::uint64_t length;
  };
  // 10000 bytes cut at 4096 leave 10000 - 8192 = 1808 for the last frame. Only the first frame
  // carries the text opcode and only the last has FIN set.
  const Expected expected[] = {
      {false, kOpText, 4096}, {false, kOpContinuation, 4096}, {true, kOpContinuation, 1808}};
  std::string joined;
  for (const auto& e : expected) {
    auto frame = conn->NextFrame(kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->fin, e.fin);
    EXPECT_EQ(frame->opcode, e.opcode);
    EXPECT_EQ(frame->length, e.length);
    EXPECT_TRUE(frame->masked);
    joined += frame->payload;
  }
  // Equality also shows that NextFrame hands out payloads already unmasked, although each frame
  // arrived masked.
  EXPECT_EQ(joined, message);

  // Nobody answers the client's ping.
  ASSERT_FALSE(client.Ping("", kWait));
  auto ping = conn->NextFrame(kWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kOpPing);
  EXPECT_EQ(ping->length, 0u);
  // Gives a pong time to arrive, so that the count of 0 below means something.
  EXPECT_FALSE(client.Read(kQuiet));
  EXPECT_EQ(client.Pongs(), 0u);

  // A hand-made ping is answered by the client.
  ASSERT_TRUE(conn->Ping("hi"));
  EXPECT_FALSE(client.Read(kQuiet));
  auto pong = conn->NextFrame(kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_EQ(pong->payload, "hi");
  EXPECT_TRUE(pong->masked);
  EXPECT_FALSE(conn->NextPong(kQuiet));  // only frames in raw mode

  // A hand-made close: the client echoes it and the stand-in ends TCP.
  ASSERT_TRUE(conn->Close(1001, "away"));
  EXPECT_FALSE(client.Read(kWait));
  EXPECT_EQ(client.CloseCode(), 1001);
  // The client's echo shows up twice: as a frame in the queue here, and as the CloseInfo that
  // WaitClosed returns below.
  auto close = conn->NextFrame(kWait);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->CloseCode(), 1001);
  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
}

TEST_F(StandinTest, RawModeSendsBytesAsGiven) {
  relay_.SetRawMode(true);
  TestClient client;
  auto conn = Connect(client);
  ASSERT_TRUE(conn);

  // A message in two hand-made fragments, then an unknown opcode the client must refuse.
  ASSERT_TRUE(conn->SendRaw(MakeFrame(kOpText, "hel", false) + MakeFrame(kOpContinuation, "lo")));
  auto got = client.Read(kWait);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");

  // The client closes with 1002 and then waits for the server to end TCP, which in raw mode
  // happens only when the test says so.
  ASSERT_TRUE(conn->SendRaw(MakeFrame(0x3, "?")));
  // This Read times out instead of failing: the client has sent its close but still waits for TCP
  // to end. The last Read of the test resumes it and gets the error after Drop.
  EXPECT_FALSE(client.Read(kQuiet));
  auto closed = conn->WaitClosed(kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1002);
  EXPECT_FALSE(conn->WaitDisconnected(kQuiet));
  ASSERT_TRUE(conn->Drop());
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
  EXPECT_FALSE(client.Read(kWait));
}

TEST(StandinLifetime, ConnectionsOutliveTheRelaySafely) {
  auto relay = std::make_unique<Relay>();
  ASSERT_FALSE(relay->Start());
  EXPECT_FALSE(relay->Accept(10ms));
  TestClient client;
  ASSERT_FALSE(client.Connect(relay->Port(), {}, kWait));
  auto conn = relay->Accept(kWait);
  ASSERT_TRUE(conn);

  // The connection shares ownership of the core, so its methods may still be called after the
  // Relay is gone; they find the connection over and return false.
  relay.reset();
  EXPECT_TRUE(conn->WaitDisconnected(kWait));
  EXPECT_FALSE(conn->Send("gone"));
  EXPECT_FALSE(conn->Drop());
  EXPECT_FALSE(client.Read(kWait));
}

}  // namespace
}  // namespace standin
