// Tunnels through real proxies (tinyproxy, microsocks) to an echo server on loopback, and the
// errors from proxies that refuse or answer garbage.
#include "relay/proxy_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/proxies/proxies.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::HasSubstr;
using testing::StartsWith;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kRunLimit = std::chrono::seconds(20);  // bound on every exchange in these tests
const std::string kMessage = "ping through the tunnel";

asio::awaitable<void> echoSession(tcp::socket socket) {
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf, n), kAwait);
    if (wec) co_return;
  }
}

asio::awaitable<void> echoServer(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(socket)), asio::detached);
  }
}

// A stand-in proxy: accepts one connection, sends the canned reply, ends its sending side and
// records everything the client sends until it goes away (reading on also keeps unread requests
// from turning into a reset).
asio::awaitable<void> fakeProxy(tcp::acceptor& acceptor, const std::string& reply,
                                std::string& received) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(reply), kAwait);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[512];
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    if (rec) co_return;
    received.append(buf, n);
  }
}

struct Outcome {
  bool finished = false;
  errs::Error err;
  std::string echoed;
};

// Connects to the proxy on 127.0.0.1, opens the tunnel and sends one message through it.
asio::awaitable<void> tunnelClient(const ProxyURL& proxy, const std::string& host, uint16_t port,
                                   Outcome& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::endpoint proxyAt(asio::ip::make_address("127.0.0.1"), proxy.port);
  auto [cec] = co_await socket.async_connect(proxyAt, kAwait);
  if (cec) {
    out.err = errs::Error::New("connecting to the proxy: " + cec.message());
  } else {
    out.err = co_await OpenTunnel(socket, proxy, host, port);
  }
  if (!out.err) {
    co_await asio::async_write(socket, asio::buffer(kMessage), kAwait);
    std::string back(kMessage.size(), '\0');
    auto [rec, n] = co_await asio::async_read(socket, asio::buffer(back), kAwait);
    out.echoed = rec ? "read failed: " + rec.message() : back;
  }
  out.finished = true;
}

// Echo servers on one port of each address: the first on a free port, the others on the same one
// where it is free there too (a few ports are tried).
std::vector<tcp::acceptor> listenEcho(asio::io_context& ioc,
                                      const std::vector<std::string>& addresses) {
  for (int attempt = 0;; ++attempt) {
    std::vector<tcp::acceptor> acceptors;
    acceptors.emplace_back(ioc, tcp::endpoint(asio::ip::make_address(addresses.front()), 0));
    const uint16_t port = acceptors.front().local_endpoint().port();
    boost::system::error_code ec;
    for (size_t i = 1; i < addresses.size() && !ec; ++i) {
      tcp::endpoint at(asio::ip::make_address(addresses[i]), port);
      tcp::acceptor& a = acceptors.emplace_back(ioc);
      a.open(at.protocol(), ec);
      if (!ec) a.bind(at, ec);
      if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec || attempt == 20) return acceptors;
  }
}

// Runs the client against the proxy, with an echo server listening on echoAddress; the tunnel is
// asked for host and the echo server's port unless a port is given. For "localhost" the echo
// server listens on both loopback addresses: which one the proxy dials first depends on the
// machine's hosts file.
Outcome runTunnel(const ProxyURL& proxy, const std::string& host,
                  const std::string& echoAddress = "127.0.0.1",
                  std::optional<uint16_t> port = std::nullopt) {
  asio::io_context ioc;
  std::vector<std::string> addresses{echoAddress};
  if (host == "localhost") addresses = {"127.0.0.1", "::1"};
  std::vector<tcp::acceptor> echo = listenEcho(ioc, addresses);
  for (tcp::acceptor& a : echo) {
    if (a.is_open()) asio::co_spawn(ioc, echoServer(a), asio::detached);
  }
  Outcome out;
  asio::co_spawn(
      ioc, tunnelClient(proxy, host, port.value_or(echo.front().local_endpoint().port()), out),
      [&](std::exception_ptr) { ioc.stop(); });
  ioc.run_for(kRunLimit);
  return out;
}

struct FakeOutcome {
  Outcome client;
  std::string received;  // what the stand-in proxy was sent
};

// Runs the client against a stand-in proxy that answers with the given bytes.
FakeOutcome runAgainstFake(ProxyURL proxy, const std::string& reply,
                           const std::string& host = "relay.example", uint16_t port = 443) {
  asio::io_context ioc;
  tcp::acceptor fake(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  proxy.port = fake.local_endpoint().port();
  FakeOutcome out;
  asio::co_spawn(ioc, fakeProxy(fake, reply, out.received),
                 [&](std::exception_ptr) { ioc.stop(); });
  asio::co_spawn(ioc, tunnelClient(proxy, host, port, out.client), asio::detached);
  ioc.run_for(kRunLimit);
  return out;
}

// A loopback port with nothing listening on it.
uint16_t closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

ProxyURL proxyURL(std::string scheme, const support::ProxyProcess& proc,
                  std::optional<std::string> user = std::nullopt,
                  std::optional<std::string> password = std::nullopt) {
  return ProxyURL{std::move(scheme), "127.0.0.1", proc.Port(), std::move(user),
                  std::move(password)};
}

void expectEchoed(const Outcome& out, const support::ProxyProcess& proc) {
  ASSERT_TRUE(out.finished) << "the exchange did not finish";
  ASSERT_FALSE(out.err) << out.err.Text() << "\nproxy output:\n" << proc.Output();
  EXPECT_EQ(out.echoed, kMessage);
}

const support::ProxyCredentials kCreds{"alice", "s3cret"};

//---------------------------------------------------------------------------------------------
// HTTP CONNECT through tinyproxy

TEST(HttpConnectTunnel, CarriesBytesToIPAndName) {
  auto proxy = support::StartTinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  expectEchoed(runTunnel(proxyURL("http", *proxy), "127.0.0.1"), *proxy);
  expectEchoed(runTunnel(proxyURL("http", *proxy), "localhost"), *proxy);
}

TEST(HttpConnectTunnel, IPv6Destination) {
  auto proxy = support::StartTinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  expectEchoed(runTunnel(proxyURL("http", *proxy), "::1", "::1"), *proxy);
}

TEST(HttpConnectTunnel, ReportsRefusedDestination) {
  auto proxy = support::StartTinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  auto out = runTunnel(proxyURL("http", *proxy), "127.0.0.1", "127.0.0.1", closedPort());
  ASSERT_TRUE(out.finished);
  EXPECT_THAT(out.err.Text(), StartsWith("proxy: CONNECT failed: 5"));
}

TEST(HttpConnectTunnel, WithPassword) {
  auto proxy = support::StartTinyproxy(kCreds);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  expectEchoed(runTunnel(proxyURL("http", *proxy, "alice", "s3cret"), "127.0.0.1"), *proxy);

  auto wrong = runTunnel(proxyURL("http", *proxy, "alice", "wrong"), "127.0.0.1");
  ASSERT_TRUE(wrong.finished);
  EXPECT_THAT(wrong.err.Text(), StartsWith("proxy: CONNECT failed: 40"));

  // A user without a password sends no credentials at all.
  for (auto user : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
    auto none = runTunnel(proxyURL("http", *proxy, user), "127.0.0.1");
    ASSERT_TRUE(none.finished);
    EXPECT_EQ(none.err.Text(), "proxy: CONNECT failed: 407 Proxy Authentication Required");
  }
}

//---------------------------------------------------------------------------------------------
// SOCKS5 through microsocks

TEST(Socks5Tunnel, CarriesBytesToIPAndName) {
  auto proxy = support::StartMicrosocks();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  for (std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    expectEchoed(runTunnel(proxyURL(scheme, *proxy), "127.0.0.1"), *proxy);
    expectEchoed(runTunnel(proxyURL(scheme, *proxy), "localhost"), *proxy);
    expectEchoed(runTunnel(proxyURL(scheme, *proxy), "::1", "::1"), *proxy);
  }
}

TEST(Socks5Tunnel, ReportsRefusedDestination) {
  auto proxy = support::StartMicrosocks();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  auto out = runTunnel(proxyURL("socks5", *proxy), "127.0.0.1", "127.0.0.1", closedPort());
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(out.err.Text(), "socks5: connection refused");
}

TEST(Socks5Tunnel, WithUserAndPassword) {
  auto proxy = support::StartMicrosocks(kCreds);
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  for (std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    expectEchoed(runTunnel(proxyURL(scheme, *proxy, "alice", "s3cret"), "localhost"), *proxy);

    auto wrong = runTunnel(proxyURL(scheme, *proxy, "alice", "wrong"), "localhost");
    ASSERT_TRUE(wrong.finished);
    EXPECT_EQ(wrong.err.Text(), "socks5: authentication failed");

    auto none = runTunnel(proxyURL(scheme, *proxy), "localhost");
    ASSERT_TRUE(none.finished);
    EXPECT_EQ(none.err.Text(), "socks5: no acceptable authentication method");
  }
}

//---------------------------------------------------------------------------------------------
// Proxies that misbehave

TEST(ProxyTunnel, UnknownScheme) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  ProxyURL proxy{"socks4", "127.0.0.1", 1080, std::nullopt, std::nullopt};
  errs::Error err;
  asio::co_spawn(ioc, OpenTunnel(socket, proxy, "relay.example", 443),
                 [&](std::exception_ptr, errs::Error e) { err = std::move(e); });
  ioc.run_for(kRunLimit);
  EXPECT_EQ(err.Text(), "proxy: unknown scheme: socks4");
}

TEST(ProxyTunnel, RefusesHostWithControlCharacters) {
  for (std::string scheme : {"http", "socks5h"}) {
    ProxyURL proxy{scheme, "127.0.0.1", 0, std::nullopt, std::nullopt};
    auto out = runAgainstFake(proxy, "", "relay.example\r\nX-Injected: 1", 443);
    ASSERT_TRUE(out.client.finished);
    EXPECT_EQ(out.client.err.Text(), "proxy: invalid host name");
    EXPECT_EQ(out.received, "") << "nothing may be sent for such a host";
  }
}

TEST(ProxyFixture, StopsItsProcessOnDestruction) {
  pid_t pid = -1;
  {
    auto proxy = support::StartMicrosocks();
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    pid = proxy->Pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped as well as ended: the pid no longer names any process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

struct GarbageCase {
  std::string name;
  std::string scheme;
  std::optional<std::string> user;
  std::string reply;
  std::string error;  // expected prefix of the error text
};

class GarbageProxyTest : public testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageProxyTest, FailsClearly) {
  const auto& c = GetParam();
  ProxyURL proxy{c.scheme, "127.0.0.1", 0, c.user,
                 c.user ? std::optional<std::string>("pw") : std::nullopt};
  auto out = runAgainstFake(proxy, c.reply).client;
  ASSERT_TRUE(out.finished) << "the exchange did not finish";
  EXPECT_THAT(out.err.Text(), StartsWith(c.error));
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Replies, GarbageProxyTest,
    testing::Values(
        GarbageCase{"HttpNotHttp", "http", {}, "garbage\r\n\r\n", "proxy: reading CONNECT reply: "},
        GarbageCase{
            "HttpBinary", "http", {}, "\x05\x00\xff\x01\x02"s, "proxy: reading CONNECT reply: "},
        GarbageCase{"HttpClosedAtOnce", "http", {}, "", "proxy: reading CONNECT reply: "},
        GarbageCase{"HttpCutHeader",
                    "http",
                    {},
                    "HTTP/1.1 200 OK\r\nX-A: b",
                    "proxy: reading CONNECT reply: "},
        GarbageCase{"HttpForbidden",
                    "http",
                    {},
                    "HTTP/1.1 403 Forbidden\r\n\r\n",
                    "proxy: CONNECT failed: 403 Forbidden"},
        GarbageCase{"HttpDataAfterHeader",
                    "http",
                    {},
                    "HTTP/1.1 200 OK\r\n\r\nEXTRA",
                    "proxy: unexpected data after the CONNECT reply"},
        GarbageCase{"SocksHttpReply",
                    "socks5",
                    {},
                    "HTTP/1.0 400 Bad Request\r\n\r\n",
                    "socks5: bad reply version 72"},
        GarbageCase{"SocksClosedAtOnce", "socks5h", {}, "", "socks5: greeting reply: "},
        GarbageCase{"SocksCutGreeting", "socks5", {}, "\x05"s, "socks5: greeting reply: "},
        GarbageCase{"SocksMethodNotOffered",
                    "socks5",
                    {},
                    "\x05\x02"s,
                    "socks5: unexpected authentication method 2"},
        GarbageCase{"SocksBadAuthVersion", "socks5", "alice", "\x05\x02\x05\x00"s,
                    "socks5: bad authentication reply version 5"},
        GarbageCase{"SocksBadConnectVersion",
                    "socks5h",
                    {},
                    "\x05\x00\x04\x00\x00\x01"s,
                    "socks5: bad reply version 4"},
        GarbageCase{"SocksRuleset",
                    "socks5h",
                    {},
                    "\x05\x00\x05\x02\x00\x01"s,
                    "socks5: connection not allowed by ruleset"},
        GarbageCase{"SocksUnknownCode",
                    "socks5h",
                    {},
                    "\x05\x00\x05\x42\x00\x01"s,
                    "socks5: unknown reply code 66"},
        GarbageCase{"SocksBadReserved",
                    "socks5h",
                    {},
                    "\x05\x00\x05\x00\x07\x01"s,
                    "socks5: bad reserved byte in reply"},
        GarbageCase{"SocksBadAddressType",
                    "socks5h",
                    {},
                    "\x05\x00\x05\x00\x00\x09"s,
                    "socks5: bad address type in reply 9"},
        GarbageCase{"SocksCutAddress",
                    "socks5h",
                    {},
                    "\x05\x00\x05\x00\x00\x01\x7f\x00"s,
                    "socks5: connect reply: "}),
    [](const auto& info) { return info.param.name; });

// What goes on the wire to the proxy, byte for byte, when the proxy says yes.
struct RequestCase {
  std::string name;
  ProxyURL proxy;  // the port is the stand-in's
  std::string host;
  uint16_t port;
  std::string reply;
  std::string request;
};

class ProxyRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(ProxyRequestTest, SendsExactRequest) {
  const auto& c = GetParam();
  auto out = runAgainstFake(c.proxy, c.reply, c.host, c.port);
  ASSERT_TRUE(out.client.finished) << "the exchange did not finish";
  ASSERT_FALSE(out.client.err) << out.client.err.Text();
  // After the tunnel is open, the client's own bytes follow the request unchanged.
  EXPECT_EQ(out.received, c.request + kMessage);
}

const std::string kHttpOK = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kSocksNoAuth = "\x05\x00"s;
const std::string kSocksGranted = "\x05\x00\x00\x01\x0a\x00\x00\x01\x30\x39"s;
const std::optional<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Requests, ProxyRequestTest,
    testing::Values(
        RequestCase{"HttpPlain", ProxyURL{"http", "127.0.0.1", 0, kNone, kNone}, "relay.example",
                    443, kHttpOK,
                    "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n"},
        RequestCase{"HttpUserOnly", ProxyURL{"http", "127.0.0.1", 0, "alice", kNone},
                    "relay.example", 80, kHttpOK,
                    "CONNECT relay.example:80 HTTP/1.1\r\nHost: relay.example:80\r\n\r\n"},
        RequestCase{"HttpBasicAuth", ProxyURL{"http", "127.0.0.1", 0, "alice", "s3cret"},
                    "relay.example", 443, kHttpOK,
                    "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
                    "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
        RequestCase{"HttpIPv6", ProxyURL{"http", "127.0.0.1", 0, kNone, kNone}, "2001:db8::1", 8443,
                    kHttpOK,
                    "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"},
        RequestCase{"Socks5UserPassword", ProxyURL{"socks5h", "127.0.0.1", 0, "alice", "s3cret"},
                    "relay.example", 443, "\x05\x02\x01\x00"s + kSocksGranted,
                    "\x05\x02\x00\x02"
                    "\x01\x05"
                    "alice"
                    "\x06s3cret"
                    "\x05\x01\x00\x03\x0drelay.example\x01\xbb"s},
        // The proxy may still pick no authentication when credentials are offered.
        RequestCase{"Socks5CredentialsUnused", ProxyURL{"socks5h", "127.0.0.1", 0, "alice", kNone},
                    "relay.example", 443, kSocksNoAuth + "\x05\x00\x00\x03\x04host\x00\x50"s,
                    "\x05\x02\x00\x02"
                    "\x05\x01\x00\x03\x0drelay.example\x01\xbb"s}),
    [](const auto& info) { return info.param.name; });

// The destination as the SOCKS5 proxy receives it, the same for socks5 and socks5h: a host name
// as address type 3 for the proxy to resolve (nothing is looked up here, so "relay.invalid" gets
// through), an IP literal as type 1 or 4.
struct DestinationCase {
  std::string name;
  std::string host;
  uint16_t port;
  std::string destination;  // address type, address and port as sent
};

class SocksDestinationTest
    : public testing::TestWithParam<std::tuple<std::string, DestinationCase>> {};

TEST_P(SocksDestinationTest, SendsNameOrAddress) {
  const auto& [scheme, c] = GetParam();
  ProxyURL proxy{scheme, "127.0.0.1", 0, kNone, kNone};
  auto out = runAgainstFake(proxy, kSocksNoAuth + kSocksGranted, c.host, c.port);
  ASSERT_TRUE(out.client.finished) << "the exchange did not finish";
  ASSERT_FALSE(out.client.err) << out.client.err.Text();
  const std::string greeting = "\x05\x01\x00"s, connect = "\x05\x01\x00"s;
  EXPECT_EQ(out.received, greeting + connect + c.destination + kMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, SocksDestinationTest,
    testing::Combine(
        testing::Values("socks5"s, "socks5h"s),
        testing::Values(
            DestinationCase{"UnresolvableName", "relay.invalid", 443,
                            "\x03\x0drelay.invalid\x01\xbb"s},
            // A name this machine could resolve goes to the proxy as a name all the same.
            DestinationCase{"Localhost", "localhost", 8080, "\x03\x09localhost\x1f\x90"s},
            DestinationCase{"IPv4Literal", "10.1.2.3", 8080, "\x01\x0a\x01\x02\x03\x1f\x90"s},
            DestinationCase{"IPv6Literal", "2001:db8::1", 443,
                            "\x04\x20\x01\x0d\xb8\x00\x00\x00\x00"
                            "\x00\x00\x00\x00\x00\x00\x00\x01\x01\xbb"s})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace relay
