// What the real relay refuses to protect itself and its users: more connections from one address
// or more sockets for one user than it allows, a request for another host or from another origin,
// weak TLS 1.2 suites, and session names from a bridge that a page could not show as they are.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <thread>

#include "bridge_run.hpp"
#include "serve_fixture.hpp"
#include "support/standin/pki.hpp"
#include "support/tmux/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using servetest::Page;

const std::string kPassword = "guard-Pw-31c7 never logged";

// Requests written as they are on a connection from a chosen loopback address; what comes back
// until the relay closes it or a read times out.
class Raw {
 public:
  Raw(std::uint16_t port, const std::string& from = "127.0.0.1") : sock_(io_) {
    sock_.open(tcp::v4());
    sock_.bind({asio::ip::make_address(from), 0});
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Write(const std::string& text) { asio::write(sock_, asio::buffer(text)); }
  // The status of the first response, 0 when none came.
  unsigned Status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      got.append(buf, n);
    }
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return static_cast<unsigned>(std::stoi(got.substr(9, 3)));
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

std::string get(const std::string& host, const std::string& path = "/healthz") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string here(const servetest::Relay& relay) {
  return "127.0.0.1:" + std::to_string(relay.Port());
}

std::string loginBody() {
  return R"({"user":"alice","password":")" + kPassword + R"("})";
}

TEST(Guards, OneAddressCannotTakeEveryConnection) {
  servetest::Relay relay;
  relay.Start({"-max-conns-per-address", "3"});
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Raw>(relay.Port()));
    idle.back()->Write(get(here(relay)));
    ASSERT_EQ(idle.back()->Status(), 200u);  // kept alive, and held
  }
  Raw fourth(relay.Port());
  fourth.Write(get(here(relay)));
  EXPECT_EQ(fourth.Status(), 429u);
  // Another address is served as before.
  Raw other(relay.Port(), "127.0.0.2");
  other.Write(get(here(relay)));
  EXPECT_EQ(other.Status(), 200u);
  // Once one of the three closes, the first address has room again.
  idle.pop_back();
  unsigned status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    Raw again(relay.Port());
    again.Write(get(here(relay)));
    status = again.Status();
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(
      relay.Process().WaitLine(faults::Stream::Err, "Refusing connections from 127.0.0.1", 0, 10s));
}

// Out of descriptors, the listener says so once a minute, not with every wake-up, and serves
// again once connections close.
TEST(Guards, OutOfDescriptorsIsLoggedOnceAndPassesWhenConnectionsClose) {
#ifdef FAULTS_SANITIZED
  // The sanitizers' own checks need descriptors too: without any left, UBSan reports objects
  // it cannot inspect as invalid ones. The plain build runs it.
  GTEST_SKIP() << "the sanitizers' runtime cannot run out of descriptors";
#endif
  support::TempDir dir;
  faults::Child relay({"/usr/bin/prlimit", "--nofile=48:48", "--", RELAY_BINARY, "-data",
                       dir.Path() + "/data", "-listen", "127.0.0.1:0", "serve"},
                      faults::BridgeEnv());
  ASSERT_GE(relay.Pid(), 0) << relay.StartError();
  auto at = relay.WaitLine(faults::Stream::Err, "Listening on ", 0, 20s);
  ASSERT_TRUE(at) << relay.Text(faults::Stream::Err);
  const std::string line = relay.Lines(faults::Stream::Err)[*at].text;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<Raw>(port));
  ASSERT_TRUE(relay.WaitLine(faults::Stream::Err, "Accept failed: Too many open files", 0, 20s))
      << relay.Text(faults::Stream::Err);
  // Long enough for the old loop to have logged twenty lines.
  std::this_thread::sleep_for(2s);
  std::size_t lines = 0;
  for (const auto& l : relay.Lines(faults::Stream::Err)) {
    if (l.text.find("Accept failed") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << relay.Text(faults::Stream::Err);
  held.clear();
  unsigned status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    Raw again(port);
    again.Write(get("127.0.0.1:" + std::to_string(port)));
    status = again.Status();
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200u);
  relay.Signal(SIGTERM);
  relay.Wait(20s);
}

TEST(Guards, OneUserCannotOpenEverySocket) {
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  relay.Start({"-max-sockets-per-user", "2"});
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  Page first, second, third;
  ASSERT_FALSE(first.Open(relay, *cookie));
  ASSERT_TRUE(first.WaitType("hello"));
  ASSERT_FALSE(second.Open(relay, *cookie));
  ASSERT_TRUE(second.WaitType("hello"));
  // Accepted, so that the page learns why, and closed at once.
  ASSERT_FALSE(third.Open(relay, *cookie));
  EXPECT_FALSE(third.Socket().Read(10s));
  EXPECT_EQ(third.Socket().CloseCode(), 1008);
  EXPECT_EQ(third.Socket().CloseReason(), "too many sockets for this user");
  // A socket that ends makes room for another.
  first.Socket().CloseSocket();
  bool opened = false;
  for (int i = 0; i < 200 && !opened; ++i) {
    Page next;
    opened = !next.Open(relay, *cookie) && next.WaitType("hello", 2s);
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
}

TEST(Guards, OriginsMustBeThePublicURLsExactly) {
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  relay.Start();
  const std::string port = std::to_string(relay.Port());
  const std::pair<std::string, unsigned> cases[] = {
      {"http://127.0.0.1:" + port, 200u},
      {"HTTP://127.0.0.1:" + port, 200u},
      {"https://127.0.0.1:" + port, 403u},  // another scheme is another origin
      {"http://localhost:" + port, 403u},
      {"http://127.0.0.1:1" + port, 403u},
      {"null", 403u},
  };
  for (const auto& [origin, status] : cases) {
    auto reply = servetest::Http(relay.Port(), "POST", "/login", loginBody(),
                                 {{"Content-Type", "application/json"}, {"Origin", origin}});
    EXPECT_EQ(reply.status, status) << origin;
  }
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  Page page;
  EXPECT_TRUE(page.Open(relay, *cookie, "https://127.0.0.1:" + port));
  EXPECT_EQ(page.UpgradeStatus(), 403u);
}

TEST(Guards, HostsMustNameTheRelay) {
  servetest::Relay relay;
  relay.Start();
  const std::string port = std::to_string(relay.Port());
  const std::pair<std::string, unsigned> cases[] = {
      {"127.0.0.1:" + port, 200u},
      {"localhost:" + port, 200u},  // a loopback listener's own names
      {"LocalHost:" + port, 200u},
      {"localhost", 421u},
      {"rebound.example:" + port, 421u},  // a DNS name rebound to loopback
      {"127.0.0.2:" + port, 421u},
      {"user@127.0.0.1:" + port, 421u},
  };
  for (const auto& [host, status] : cases) {
    Raw raw(relay.Port());
    raw.Write(get(host, "/login"));
    EXPECT_EQ(raw.Status(), status == 200u ? 405u : status) << host;
  }
  // HTTP/1.1 must name a host; HTTP/1.0 need not.
  Raw none(relay.Port());
  none.Write("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(none.Status(), 400u);
  Raw twice(relay.Port());
  twice.Write("GET /healthz HTTP/1.1\r\nHost: " + here(relay) + "\r\nHost: evil\r\n\r\n");
  EXPECT_EQ(twice.Status(), 400u);
}

TEST(Guards, APublicURLNamesTheRelayBehindAProxy) {
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  relay.Start({"-public-url", "https://relay.example/"});
  for (const std::string& host :
       {std::string("relay.example"), std::string("relay.example:443"), here(relay)}) {
    Raw raw(relay.Port());
    raw.Write(get(host));
    EXPECT_EQ(raw.Status(), 200u) << host;
  }
  Raw other(relay.Port());
  other.Write(get("relay.example:8443"));
  EXPECT_EQ(other.Status(), 421u);
  const std::pair<std::string, unsigned> origins[] = {
      {"https://relay.example", 200u},
      {"https://relay.example:443", 200u},
      {"http://relay.example", 403u},
      {"http://127.0.0.1:" + std::to_string(relay.Port()), 403u},
  };
  for (const auto& [origin, status] : origins) {
    auto reply = servetest::Http(
        relay.Port(), "POST", "/login", loginBody(),
        {{"Content-Type", "application/json"}, {"Origin", origin}, {"Host", "relay.example"}});
    EXPECT_EQ(reply.status, status) << origin;
  }
}

TEST(Guards, UnusablePublicURLsAreRefusedAtStart) {
  servetest::Relay relay;
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://relay.example", "must start with http:// or https://"},
      {"https://relay.example/terminal", "without a user, path, query or fragment"},
      {"https://user@relay.example", "without a user, path, query or fragment"},
      {"https://relay.example/?a=1", "without a user, path, query or fragment"},
      {"https://relay.example:99999", "no usable host and port"},
      {"relay.example", "is not a URL"},
  };
  auto refused = [&](std::vector<std::string> options, const std::string& text) {
    std::vector<std::string> argv{RELAY_BINARY, "-data", relay.DataDir()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("serve");
    faults::Child c(argv, faults::BridgeEnv());
    EXPECT_TRUE(c.WaitLine(faults::Stream::Err, text, 0, 20s)) << c.Text(faults::Stream::Err);
    auto status = c.Wait(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    refused({"-public-url", url, "-listen", "127.0.0.1:0"}, text);
  }
  refused({"-listen", "0.0.0.0:0"}, "-public-url is needed when listening on every address");
}

// A TLS 1.2 handshake offering only the given suites: true when the relay took one of them.
bool handshakeWith(std::uint16_t port, const std::string& caFile, const char* suites) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ok = SSL_CTX_set_cipher_list(ctx, suites) == 1;
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sock.native_handle());
  ok = ok && SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

TEST(Guards, TLS12TakesOnlyForwardSecretAEADSuites) {
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  servetest::Relay relay;
  relay.Start({"-tls-cert", pki.Server().cert, "-tls-key", pki.Server().key});
  EXPECT_TRUE(handshakeWith(relay.Port(), pki.CaFile(), "ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(handshakeWith(relay.Port(), pki.CaFile(), "ECDHE-ECDSA-CHACHA20-POLY1305"));
  // CBC with SHA-1, with and without forward secrecy (the RSA key exchange is offered too).
  EXPECT_FALSE(handshakeWith(relay.Port(), pki.CaFile(), "ECDHE-ECDSA-AES128-SHA"));
  EXPECT_FALSE(handshakeWith(relay.Port(), pki.CaFile(), "ECDHE-ECDSA-AES256-SHA:AES128-SHA"));
  EXPECT_FALSE(handshakeWith(relay.Port(), pki.CaFile(), "AES128-GCM-SHA256:AES256-SHA256"));
}

// Over TLS the relay's origin is https: a page served over plain http on the same host and port
// is another origin, and its requests are refused.
TEST(Guards, ATLSRelayRefusesThePlainOriginOfItsOwnHostAndPort) {
  standin::TestPKI pki;
  ASSERT_FALSE(pki.Status()) << pki.Status().Text();
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  relay.Start({"-tls-cert", pki.Server().cert, "-tls-key", pki.Server().key});
  const std::string port = std::to_string(relay.Port());
  const std::pair<std::string, unsigned> cases[] = {
      {"http://127.0.0.1:" + port, 403u},
      {"https://127.0.0.1:" + port, 200u},
  };
  for (const auto& [origin, status] : cases) {
    auto reply =
        servetest::Http(relay.Port(), "POST", "/login", loginBody(),
                        {{"Content-Type", "application/json"}, {"Origin", origin}}, pki.CaFile());
    EXPECT_EQ(reply.status, status) << origin;
  }
}

TEST(Guards, ABridgesSessionNamesThatAPageCannotShowNeverReachIt) {
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  std::string token = relay.AddMachine("box", "alice");
  relay.Start();
  standin::TestClient bridge;
  standin::TestClient::Options o;
  o.host = here(relay);
  o.target = "/ws/bridge?token=" + token;
  ASSERT_FALSE(bridge.Connect(relay.Port(), o, 10s));
  auto hello = boost::json::parse(R"({"type":"bridge_hello","payload":{"version":"t",
      "hostname":"h","os":"linux","sessions":[{"name":"fine","window":"1"},
      {"name":"two\nlines","window":"1"}]}})");
  ASSERT_FALSE(bridge.Write(boost::json::serialize(hello), false, 5s));
  ASSERT_TRUE(bridge.Read(10s));  // ready

  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  auto names = [&] {
    std::vector<std::string> out;
    if (const auto* m = page.Machine("box")) {
      for (const auto& s : m->at("sessions").as_array()) out.emplace_back(s.as_string());
    }
    return out;
  };
  ASSERT_TRUE(page.WaitFor([&](const boost::json::object&) { return !names().empty(); }));
  EXPECT_EQ(names(), std::vector<std::string>{"fine"});

  // A later list, with a bidirectional control this time.
  auto list = boost::json::parse(R"({"type":"session_list","payload":{"sessions":[
      {"name":"fine","window":"1"},{"name":"also","window":"1"},
      {"name":"evil\u202egnp.exe","window":"1"}]}})");
  ASSERT_FALSE(bridge.Write(boost::json::serialize(list), false, 5s));
  ASSERT_TRUE(page.WaitFor([&](const boost::json::object&) { return names().size() == 2; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"fine", "also"}));
  EXPECT_TRUE(
      relay.Process().WaitLine(faults::Stream::Err, "Sessions not shown from the bridge", 0, 5s));
  EXPECT_EQ(relay.Log().find("two\nlines"), std::string::npos);
}

}  // namespace
