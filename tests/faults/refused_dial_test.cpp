// Relays the bridge must not talk to (certificates it cannot trust, TLS too old) and proxies that
// refuse, want other credentials or answer nonsense: each dial fails with one clear line, is tried
// again after the pause, and the machine token shows up nowhere, neither in what the bridge
// prints nor at a peer that failed.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_run.hpp"
#include "child.hpp"
#include "client_fixture.hpp"
#include "fake_proxy.hpp"
#include "support/proxies/proxies.hpp"
#include "support/standin/pki.hpp"
#include "support/tmux/scoped_env.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using support::ClientFixture;
using support::ScopedEnv;

const std::string kToken = "tok-REFUSED-DIAL-c41d";

std::string failedLine(const std::string& cause) {
  return "Connection failed: dial failed: " + cause + ", retrying in 5s...";
}

// The machine's own name when /etc/hosts maps it to 127.0.0.1: a name that goes through a proxy
// (localhost and loopback addresses never do) and still reaches the stand-in.
std::optional<std::string> loopbackHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(buf, nullptr, &hints, &res) != 0) return std::nullopt;
  bool loop = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) == 0x7f000001;
  freeaddrinfo(res);
  if (!loop) return std::nullopt;
  return std::string(buf);
}

class RefusedDial : public ClientFixture {
 protected:
  // Runs the client until the failure line has been logged twice (a retry) and stops it.
  void expectRefusedAndRetried(const std::string& url, const std::string& cause) {
    Start(url, kToken);
    const std::string line = failedLine(cause);
    auto count = [&] {
      int n = 0;
      for (const auto& l : logs_.Lines()) n += LogText(l) == line;
      return n;
    };
    bool retried = false;
    for (int i = 0; i < 100 && !retried; ++i) {
      retried = count() >= 2;
      if (!retried) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(retried) << "wanted twice: " << line << "\nlogged:\n" << joinedLogs();
    StopClient();
  }

  std::string joinedLogs() const {
    std::string all;
    for (const auto& l : logs_.Lines()) all += l + "\n";
    return all;
  }

  void expectNoToken() {
    EXPECT_EQ(joinedLogs().find(kToken), std::string::npos) << joinedLogs();
    EXPECT_EQ(logs_.Out().find(kToken), std::string::npos) << logs_.Out();
  }

  standin::TestPKI pki_;
};

struct TLSCase {
  std::string name;
  const standin::CertFiles& (standin::TestPKI::*cert)() const;
  bool trustCA;
  bool tls11Only;
  std::string host;
  std::string cause;
};

TEST_F(RefusedDial, RelaysWhoseTLSCannotBeTrusted) {
  ASSERT_FALSE(pki_.Status()) << pki_.Status().Text();
  using P = standin::TestPKI;
  const std::vector<TLSCase> cases = {
      {"untrusted CA", &P::Server, false, false, "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host name", &P::WrongHost, true, false, "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      {"expired", &P::Expired, true, false, "127.0.0.1",
       "tls: failed to verify certificate: certificate has expired"},
      {"TLS 1.1 only", &P::Server, true, true, "localhost",
       "tls: tlsv1 alert protocol version (SSL routines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the test CA the system's own roots are used, and none of them signed the server.
    ScopedEnv trust("SSL_CERT_FILE",
                    c.trustCA ? std::optional<std::string>(pki_.CaFile()) : std::nullopt);
    standin::Relay relay;
    standin::StartOptions o;
    o.tls = true;
    o.certFile = (pki_.*c.cert)().cert;
    o.keyFile = (pki_.*c.cert)().key;
    o.tls11Only = c.tls11Only;
    ASSERT_FALSE(relay.Start(o));
    expectRefusedAndRetried(relay.Url(c.host), c.cause);
    // The handshake failed before any request: the token never left the bridge.
    EXPECT_GE(relay.TlsFailures(), 2u);
    EXPECT_EQ(relay.Accept(0ms), nullptr);
  }
  expectNoToken();
}

struct ProxyCase {
  std::string name;
  std::function<errs::Result<std::string>()> start;  // starts the proxy; its URL
  std::string cause;
};

TEST_F(RefusedDial, ProxiesThatRefuseOrAnswerNonsense) {
  auto host = loopbackHostName();
  if (!host) GTEST_SKIP() << "this machine's name does not map to 127.0.0.1 in /etc/hosts";
  ASSERT_FALSE(relay_.Start());

  // Every proxy of the table lives until the end of the test.
  std::vector<std::unique_ptr<FakeProxy>> fakes;
  std::vector<support::ProxyProcess> real;
  auto fake = [&](std::string scheme, std::string reply) {
    return [&fakes, scheme, reply]() -> errs::Result<std::string> {
      fakes.push_back(std::make_unique<FakeProxy>(reply));
      if (auto err = fakes.back()->Start()) return err;
      return scheme + "://127.0.0.1:" + std::to_string(fakes.back()->Port());
    };
  };
  auto started = [&](errs::Result<support::ProxyProcess> p,
                     std::string url) -> errs::Result<std::string> {
    if (!p.ok()) return p.error();
    url += std::to_string(p->Port());
    real.push_back(std::move(*p));
    return url;
  };
  const support::ProxyCredentials creds{"user", "right"};

  const std::vector<ProxyCase> cases = {
      {"CONNECT refused", fake("http", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
       "proxy: CONNECT failed: 403 Forbidden"},
      {"credentials wanted",
       fake("http",
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
       "proxy: CONNECT failed: 407 Proxy Authentication Required"},
      {"wrong password",
       [&] { return started(support::StartTinyproxy(creds), "http://user:wrong@127.0.0.1:"); },
       "proxy: CONNECT failed: 407 Proxy Authentication Required"},
      {"garbage for CONNECT", fake("http", "garbage\r\n\r\n"),
       "proxy: reading CONNECT reply: bad version"},
      {"garbage for SOCKS5", fake("socks5", "HTTP/1.0 400 Bad Request\r\n\r\n"),
       "socks5: bad reply version 72"},
      {"wrong SOCKS5 password",
       [&] { return started(support::StartMicrosocks(creds), "socks5://user:wrong@127.0.0.1:"); },
       "socks5: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = c.start();
    ASSERT_TRUE(url.ok()) << url.error().Text();
    ScopedEnv proxy("HTTP_PROXY", *url);
    ScopedEnv none("NO_PROXY", std::nullopt);
    expectRefusedAndRetried("ws://" + *host + ":" + std::to_string(relay_.Port()), c.cause);
  }
  // No proxy let a connection through to the relay, and none was shown the token.
  EXPECT_EQ(relay_.Connections(), 0u);
  for (const auto& f : fakes) {
    EXPECT_GE(f->Connections(), 2);
    EXPECT_EQ(f->Received().find(kToken), std::string::npos) << f->Received();
  }
  expectNoToken();
  for (const auto& l : logs_.Lines()) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
}

// The real program, with its real pause: the same refusal again 5 seconds later, and the token
// in neither of its output streams.
TEST_F(RefusedDial, TheProgramRetriesEveryFiveSeconds) {
  ASSERT_FALSE(pki_.Status()) << pki_.Status().Text();
  standin::Relay relay;
  standin::StartOptions o;
  o.tls = true;
  o.certFile = pki_.Server().cert;
  o.keyFile = pki_.Server().key;
  ASSERT_FALSE(relay.Start(o));

  auto env = WithEnv(BridgeEnv(), "SSL_CERT_FILE", std::nullopt);
  auto bridge = StartBridge(relay.Url(), kToken, env);
  ASSERT_GT(bridge->Pid(), 0) << bridge->StartError();
  const std::string line =
      failedLine("tls: failed to verify certificate: unable to get local issuer certificate");
  auto isFailure = [&](const Line& l) { return LogText(l.text) == line; };
  auto first = bridge->WaitLineIf(Stream::Err, isFailure, 0, 15s);
  ASSERT_TRUE(first) << bridge->Text(Stream::Err);
  auto second = bridge->WaitLineIf(Stream::Err, isFailure, *first + 1, 15s);
  ASSERT_TRUE(second) << bridge->Text(Stream::Err);
  const auto lines = bridge->Lines(Stream::Err);
  const auto gap = lines[*second].at - lines[*first].at;
  EXPECT_GE(gap, 5s - 100ms);  // both lines come from the same process; only reading adds delay
  EXPECT_LT(gap, 8s);
  EXPECT_EQ(LogText(lines[*first - 1].text),
            "Connecting to 127.0.0.1:" + std::to_string(relay.Port()));

  ASSERT_TRUE(bridge->Signal(SIGTERM));
  auto status = bridge->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(bridge->Text(Stream::Out).find("Connected!") != std::string::npos);
  EXPECT_EQ(bridge->Text(Stream::Out).find(kToken), std::string::npos);
  EXPECT_EQ(bridge->Text(Stream::Err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace faults
