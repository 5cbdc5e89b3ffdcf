// The benchmark stand-in: reading the bridge's output messages, and a real client on loopback
// seeing its counters, handlers and sends, in plain and in TLS mode.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/standin/bench_peer.hpp"
#include "support/standin/output_scan.hpp"
#include "support/standin/pki.hpp"
#include "support/standin/selftest_client.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;

// Checks the output scanner on accepted and refused messages, then drives a running peer with a
// client that plays the bridge. ExerciseAsBridge holds the script shared by the plain and the TLS
// test, which differ only in how they set up the peer and the client. Errors convert to true on
// failure, so ASSERT_FALSE around Start, Connect or Write means that the call succeeded.
TEST(ScanOutput, ReadsTheBridgesLayoutAndNothingElse) {
  struct Case {
    std::string message;
    bool found;
    std::string session;
    std::string data;
  };
  const std::vector<Case> cases = {
      {R"({"type":"output","payload":{"session":"s1","data":"YWJj"}})", true, "s1", "YWJj"},
      {R"({"type":"output","payload":{"data":"YQ=="}})", true, "", "YQ=="},
      {R"({"type":"output","payload":{"session":"s1","data":""}})", true, "s1", ""},
      // Truncated, reordered, trailing bytes, another type: not this layout.
      {R"({"type":"output","payload":{"session":"s1","data":"YWJj)", false, "", ""},
      {R"({"type":"output","payload":{"data":"YQ==","session":"s1"}})", false, "", ""},
      {R"({"type":"output","payload":{"session":"s1","data":"YQ=="}} )", false, "", ""},
      {R"({"type":"session_list","payload":{"sessions":[]}})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The result holds views into c.message, which lives on in cases while they are compared.
    auto got = ScanOutput(c.message);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->session, c.session);
    EXPECT_EQ(got->data, c.data);
  }
}

// Plays the bridge against the peer: hello, output for two sessions, a session list, then
// reads what the peer sends back.
void ExerciseAsBridge(BenchPeer& peer, TestClient& client) {
  ASSERT_FALSE(client.Write(R"({"type":"bridge_hello","payload":{"version":"x"}})", false, 5s));
  // Seeing the hello proves that the peer is reading this connection; the handler is then set
  // before any output is sent, so it misses none.
  ASSERT_TRUE(peer.WaitHellos(1, 5s));

  // The handler runs on the peer's thread while the test reads seen from its own, hence the lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> calls{0};
  ASSERT_TRUE(peer.SetHandler("a", [&](const OutputChunk& c) {
    std::lock_guard lock(mu);
    seen.emplace_back(c.data);
    EXPECT_EQ(c.session, "a");
    // A handler answers on the peer's own thread.
    if (++calls == 2) peer.SendFromHandler("answer");
  }));

  const std::string first = R"({"type":"output","payload":{"session":"a","data":"YWJj"}})";
  const std::string second = R"({"type":"output","payload":{"session":"a","data":"ZA=="}})";
  ASSERT_FALSE(client.Write(first, false, 5s));
  ASSERT_FALSE(
      client.Write(R"({"type":"output","payload":{"session":"b","data":"eHl6"}})", false, 5s));
  ASSERT_FALSE(client.Write(R"({"type":"session_list","payload":{"sessions":[]}})", false, 5s));
  // Sent last on purpose: the handler answers on its second call, so once the answer arrives all
  // the earlier messages have been read too, and the counters can be checked without waiting.
  ASSERT_FALSE(client.Write(second, false, 5s));

  auto answer = client.Read(5s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "answer");
  auto sent = peer.Send("from the test");
  ASSERT_TRUE(sent.has_value());
  auto echoed = client.Read(5s);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "from the test");

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "d"}));
  }
  const SessionCounters a = peer.Counters("a");
  EXPECT_EQ(a.messages, 2u);
  // "YWJj" decodes to the 3 bytes "abc" and "ZA==" to the 1 byte "d", which makes 4.
  EXPECT_EQ(a.dataBytes, 4u);
  EXPECT_EQ(a.wireBytes, first.size() + second.size());
  EXPECT_EQ(peer.Counters("b").dataBytes, 3u);
  EXPECT_EQ(peer.Counters("never").messages, 0u);
  // Only "a" and "b" count; the lookup of "never" just above must not have created a session.
  EXPECT_EQ(peer.SessionsWithOutput(), 2u);
  // The session list is the one other message, as the hello is counted separately.
  EXPECT_EQ(peer.OtherMessages(), 1u);
}

TEST(BenchPeer, CountsDecodesAndAnswersOverPlainWebSocket) {
  BenchPeer peer;
  ASSERT_FALSE(peer.Start());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check.
  EXPECT_EQ(peer.Url().rfind("ws://127.0.0.1:", 0), 0u);
  const auto port = static_cast<std::uint16_t>(std::stoi(peer.Url().substr(15)));
  EXPECT_FALSE(peer.Send("nobody is connected").has_value());

  TestClient client;
  ASSERT_FALSE(client.Connect(port, {}, 5s));
  ExerciseAsBridge(peer, client);
}

TEST(BenchPeer, ServesTlsWithTheTestCertificates) {
  TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  BenchPeer peer;
  StartOptions options;
  options.tls = true;
  options.certFile = pki.Server().cert;
  options.keyFile = pki.Server().key;
  ASSERT_FALSE(peer.Start(options));
  EXPECT_EQ(peer.Url().rfind("wss://127.0.0.1:", 0), 0u);
  const auto port = static_cast<std::uint16_t>(std::stoi(peer.Url().substr(16)));

  TestClient client;
  TestClient::Options copt;
  copt.tls = true;
  copt.caFile = pki.CaFile();
  ASSERT_FALSE(client.Connect(port, copt, 5s));
  ExerciseAsBridge(peer, client);
}

}  // namespace
}  // namespace standin
