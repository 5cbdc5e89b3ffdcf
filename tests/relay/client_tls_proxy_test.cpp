// The relay connection over TLS and through real proxies.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "client_fixture.hpp"
#include "support/proxies/proxies.hpp"
#include "support/standin/pki.hpp"
#include "support/tmux/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using support::ClientFixture;
using support::ScopedEnv;

class ClientTLSTest : public ClientFixture {
 protected:
  void SetUp() override { ASSERT_FALSE(pki_.Status()) << pki_.Status().Text(); }

  void StartRelay(const standin::CertFiles& cert) {
    standin::StartOptions o;
    o.tls = true;
    o.certFile = cert.cert;
    o.keyFile = cert.key;
    ASSERT_FALSE(relay_.Start(o));
  }

  standin::TestPKI pki_;
};

TEST_F(ClientTLSTest, ConnectsToARelayWhoseCertificateIsTrustedByName) {
  ScopedEnv trust("SSL_CERT_FILE", pki_.CaFile());
  StartRelay(pki_.Server());
  Start(relay_.Url("localhost"));
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  auto hello = NextMessage(*conn);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Type, "bridge_hello");
  EXPECT_EQ(conn->Request().Find("Host"), "localhost:" + std::to_string(relay_.Port()));
  StopClient();  // before the environment above is restored under it
}

TEST_F(ClientTLSTest, HttpsServerURLsDialWssAndCheckIPAddresses) {
  ScopedEnv trust("SSL_CERT_FILE", pki_.CaFile());
  StartRelay(pki_.Server());
  Start("https://127.0.0.1:" + std::to_string(relay_.Port()) + "/app?x=1");
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(NextMessage(*conn));
  EXPECT_EQ(conn->Request().target, "/ws/bridge?token=T");
  StopClient();  // before the environment above is restored under it
}

TEST_F(ClientTLSTest, RefusesCertificatesItCannotTrust) {
  struct Case {
    const standin::CertFiles* cert;
    std::string host;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {&pki_.WrongHost(), "localhost", "tls: failed to verify certificate: hostname mismatch"},
      {&pki_.WrongHost(), "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
      // The name only in the subject's CN is not enough: never a fallback to the CN.
      {&pki_.NameInCNOnly(), "localhost", "tls: failed to verify certificate: hostname mismatch"},
      {&pki_.SelfSigned(), "localhost", "tls: failed to verify certificate: self-signed"},
      {&pki_.Expired(), "localhost", "tls: failed to verify certificate: certificate has expired"},
  };
  ScopedEnv trust("SSL_CERT_FILE", pki_.CaFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    standin::Relay relay;
    standin::StartOptions o;
    o.tls = true;
    o.certFile = c.cert->cert;
    o.keyFile = c.cert->key;
    ASSERT_FALSE(relay.Start(o));
    Start("wss://" + c.host + ":" + std::to_string(relay.Port()));
    EXPECT_TRUE(logs_.WaitLog("Connection failed: dial failed: " + c.logged, 5s));
    StopClient();
  }
}

// Tests reach the stand-in through a proxy by the machine's own name: localhost and loopback
// addresses are never proxied.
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

class ClientProxyTest : public ClientFixture {
 protected:
  void SetUp() override {
    auto name = loopbackHostName();
    if (!name) GTEST_SKIP() << "this machine's name does not map to 127.0.0.1 in /etc/hosts";
    host_ = *name;
    ASSERT_FALSE(relay_.Start());
  }

  std::string host_;
};

TEST_F(ClientProxyTest, ConnectsThroughHTTPAndSOCKS5Proxies) {
  struct Case {
    std::string kind;
    std::optional<support::ProxyCredentials> auth;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", std::nullopt, "http"},
      {"tinyproxy", support::ProxyCredentials{"u", "pass"}, "http"},
      {"microsocks", std::nullopt, "socks5"},
      {"microsocks", support::ProxyCredentials{"u", "pw"}, "socks5h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.scheme + (c.auth ? " with credentials" : ""));
    auto proxy =
        c.kind == "tinyproxy" ? support::StartTinyproxy(c.auth) : support::StartMicrosocks(c.auth);
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    std::string cred = c.auth ? c.auth->user + ":" + c.auth->password + "@" : "";
    ScopedEnv env("HTTP_PROXY",
                  c.scheme + "://" + cred + "127.0.0.1:" + std::to_string(proxy->Port()));
    ScopedEnv lower("http_proxy", "http://127.0.0.1:1");  // the upper-case name wins
    ScopedEnv none("NO_PROXY", std::nullopt);
    Start("ws://" + host_ + ":" + std::to_string(relay_.Port()));
    auto conn = relay_.Accept(5s);
    ASSERT_TRUE(conn);
    auto hello = NextMessage(*conn);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->Type, "bridge_hello");
    StopClient();
  }
  EXPECT_EQ(relay_.Connections(), cases.size());
}

TEST_F(ClientProxyTest, ProxyFailuresAreDialFailures) {
  auto proxy = support::StartTinyproxy(support::ProxyCredentials{"u", "right"});
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  std::string port = std::to_string(proxy->Port());
  struct Case {
    std::string proxyURL;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"http://u:wrong@127.0.0.1:" + port, "Connection failed: dial failed: proxy: "},
      {"ftp://127.0.0.1:" + port, "Connection failed: dial failed: proxy: unknown scheme: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyURL);
    ScopedEnv env("HTTP_PROXY", c.proxyURL);
    Start("ws://" + host_ + ":" + std::to_string(relay_.Port()), "tok123");
    EXPECT_TRUE(logs_.WaitLog(c.logged, 5s));
    StopClient();
  }
  EXPECT_EQ(relay_.Connections(), 0u);
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
}

TEST_F(ClientProxyTest, LoopbackAndNoProxyHostsGoDirect) {
  ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:1");  // nothing listens there
  ScopedEnv none("NO_PROXY", host_);
  Start("ws://" + host_ + ":" + std::to_string(relay_.Port()));
  auto conn = relay_.Accept(5s);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(NextMessage(*conn));
  StopClient();
  ScopedEnv all("NO_PROXY", std::nullopt);
  Start(relay_.Url());  // 127.0.0.1: never proxied
  EXPECT_TRUE(relay_.Accept(5s));
  StopClient();  // before the environment above is restored under it
}

}  // namespace
