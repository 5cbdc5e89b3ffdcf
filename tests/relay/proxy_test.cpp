// Proxy selection from the environment and the NO_PROXY exception list.
#include "relay/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace relay {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

Getenv fakeEnv(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Endpoint endpoint(const std::string& url) {
  auto ep = BuildEndpoint(url, "T");
  EXPECT_TRUE(ep.ok()) << url;
  return ep.ok() ? *ep : Endpoint{};
}

struct ProxyCase {
  std::string name;
  std::string url;
  Env env;
  std::optional<ProxyURL> want;  // nullopt: direct
};

class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, ChoosesProxy) {
  const auto& c = GetParam();
  auto got = ProxyFor(fakeEnv(c.env), endpoint(c.url));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->has_value(), c.want.has_value());
  if (!c.want) return;
  const ProxyURL& p = **got;
  EXPECT_EQ(p.scheme, c.want->scheme);
  EXPECT_EQ(p.host, c.want->host);
  EXPECT_EQ(p.port, c.want->port);
  EXPECT_EQ(p.user, c.want->user);
  EXPECT_EQ(p.password, c.want->password);
}

const std::optional<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    Environments, ProxyForTest,
    testing::Values(
        ProxyCase{"NoVariables", "ws://relay.example", {}, std::nullopt},
        ProxyCase{"HttpProxyForWs",
                  "http://relay.example",
                  {{"HTTP_PROXY", "http://proxy.test:3128"}},
                  ProxyURL{"http", "proxy.test", 3128, none, none}},
        ProxyCase{"LowerCaseName",
                  "ws://relay.example",
                  {{"http_proxy", "http://proxy.test:3128"}},
                  ProxyURL{"http", "proxy.test", 3128, none, none}},
        ProxyCase{"UpperCaseWins",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://upper.test:1"}, {"http_proxy", "http://lower.test:2"}},
                  ProxyURL{"http", "upper.test", 1, none, none}},
        ProxyCase{"EmptyUpperCaseIgnored",
                  "ws://relay.example",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower.test:2"}},
                  ProxyURL{"http", "lower.test", 2, none, none}},
        ProxyCase{"HttpProxyNotForWss",
                  "https://relay.example",
                  {{"HTTP_PROXY", "http://proxy.test:3128"}},
                  std::nullopt},
        ProxyCase{"HttpsProxyNotForWs",
                  "ws://relay.example",
                  {{"HTTPS_PROXY", "http://proxy.test:3128"}},
                  std::nullopt},
        ProxyCase{"HttpsProxyForWss",
                  "wss://relay.example",
                  {{"https_proxy", "socks5://socks.test"}},
                  ProxyURL{"socks5", "socks.test", 1080, none, none}},
        ProxyCase{"SchemeLessValueIsHttp",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "proxy.test:3128"}},
                  ProxyURL{"http", "proxy.test", 3128, none, none}},
        ProxyCase{"HttpDefaultPort",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "HTTP://proxy.test"}},
                  ProxyURL{"http", "proxy.test", 80, none, none}},
        ProxyCase{"DecodedCredentials",
                  "wss://relay.example",
                  {{"HTTPS_PROXY", "socks5h://us%65r:p%40ss+w%3Ard@socks.test:9050"}},
                  ProxyURL{"socks5h", "socks.test", 9050, "user", "p@ss+w:rd"}},
        ProxyCase{"UserWithoutPassword",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://alice@proxy.test:3128"}},
                  ProxyURL{"http", "proxy.test", 3128, "alice", none}},
        ProxyCase{"IPv6Proxy",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://[fd00::5]:3128"}},
                  ProxyURL{"http", "fd00::5", 3128, none, none}},
        ProxyCase{
            "Localhost", "ws://LocalHost:8080", {{"HTTP_PROXY", "http://p.test"}}, std::nullopt},
        ProxyCase{
            "LoopbackV4", "ws://127.1.2.3:8080", {{"HTTP_PROXY", "http://p.test"}}, std::nullopt},
        ProxyCase{
            "LoopbackV6", "wss://[::1]:8443", {{"HTTPS_PROXY", "http://p.test"}}, std::nullopt},
        ProxyCase{"LoopbackMapped",
                  "ws://[::ffff:127.0.0.1]",
                  {{"HTTP_PROXY", "http://p.test"}},
                  std::nullopt},
        // Only the literal host counts: a name that merely ends in localhost is proxied.
        ProxyCase{"NotLoopback",
                  "ws://localhost.example",
                  {{"HTTP_PROXY", "http://p.test"}},
                  ProxyURL{"http", "p.test", 80, none, none}},
        ProxyCase{"NoProxyExempts",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://p.test"}, {"NO_PROXY", "other.test, relay.example"}},
                  std::nullopt},
        ProxyCase{"LowerCaseNoProxy",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://p.test"}, {"no_proxy", "relay.example"}},
                  std::nullopt},
        ProxyCase{"UpperCaseNoProxyWins",
                  "ws://relay.example",
                  {{"HTTP_PROXY", "http://p.test"},
                   {"NO_PROXY", "other.test"},
                   {"no_proxy", "relay.example"}},
                  ProxyURL{"http", "p.test", 80, none, none}},
        // The default port of the endpoint is what a NO_PROXY port is compared with.
        ProxyCase{"NoProxyDefaultPort",
                  "https://relay.example",
                  {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "relay.example:443"}},
                  std::nullopt},
        // An unusable proxy value does not matter when the host goes direct anyway.
        ProxyCase{"ExemptHostIgnoresBadProxy",
                  "ws://localhost",
                  {{"HTTP_PROXY", "ftp://p.test"}},
                  std::nullopt},
        // Nor for a server URL that cannot be dialled: the dial reports the URL, not the proxy.
        ProxyCase{"UndialableUrlIgnoresBadProxy",
                  "ws://user@relay.example",
                  {{"HTTP_PROXY", "ftp://p.test"}},
                  std::nullopt},
        ProxyCase{
            "NoHostIgnoresBadProxy", "ws://:8080", {{"HTTP_PROXY", "ftp://p.test"}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyForTest, RejectsUnusableProxyValues) {
  struct Case {
    std::string value;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"ftp://proxy.test", "proxy: unknown scheme: ftp"},
           {"https://proxy.test", "proxy: unknown scheme: https"},
           {"socks4://proxy.test", "proxy: unknown scheme: socks4"},
           {"http://proxy.test:99999", "proxy: invalid proxy URL: bad port"},
           {"http://user:secretpw@:3128", "proxy: invalid proxy URL: missing host"},
       }) {
    auto got = ProxyFor(fakeEnv({{"HTTP_PROXY", c.value}}), endpoint("ws://relay.example"));
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  auto bad = ProxyFor(fakeEnv({{"HTTP_PROXY", "http://u:secretpw@pro xy:1"}}),
                      endpoint("ws://relay.example"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().find("secretpw"), std::string::npos) << bad.error().Text();
}

TEST(ProxyForTest, ProcessEnvReadsTheEnvironment) {
  ::setenv("VELLICOR_PROXY_TEST_VAR", "value", 1);
  ::unsetenv("VELLICOR_PROXY_TEST_UNSET");
  auto env = ProcessEnv();
  EXPECT_EQ(env("VELLICOR_PROXY_TEST_VAR"), "value");
  EXPECT_EQ(env("VELLICOR_PROXY_TEST_UNSET"), std::nullopt);
  ::unsetenv("VELLICOR_PROXY_TEST_VAR");
}

struct NoProxyCase {
  std::string noProxy;
  std::string host;
  uint16_t port;
  bool matches;
};

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.matches)
      << "NO_PROXY=" << c.noProxy << " host=" << c.host << " port=" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxyTest,
    testing::Values(
        NoProxyCase{"", "example.com", 443, false}, NoProxyCase{" , ,", "example.com", 443, false},
        NoProxyCase{"*", "example.com", 443, true}, NoProxyCase{" * ", "10.0.0.1", 80, true},
        // A plain domain: itself and every subdomain, but no other name with the same ending.
        NoProxyCase{"example.com", "example.com", 443, true},
        NoProxyCase{"example.com", "x.example.com", 443, true},
        NoProxyCase{"example.com", "a.b.example.com", 443, true},
        NoProxyCase{"example.com", "notexample.com", 443, false},
        NoProxyCase{"example.com", "example.com.evil", 443, false},
        // A leading dot: the domain and its subdomains.
        NoProxyCase{".example.com", "example.com", 443, true},
        NoProxyCase{".example.com", "x.example.com", 443, true},
        NoProxyCase{".example.com", "notexample.com", 443, false},
        // A wildcard: subdomains only.
        NoProxyCase{"*.example.com", "example.com", 443, false},
        NoProxyCase{"*.example.com", "x.example.com", 443, true},
        NoProxyCase{"EXAMPLE.com", "Example.COM", 443, true},
        NoProxyCase{"example.com.", "example.com", 443, true},
        NoProxyCase{"example.com", "example.com.", 443, true},
        NoProxyCase{"other.com,  example.com ", "example.com", 443, true},
        NoProxyCase{"example.com:8080", "example.com", 8080, true},
        NoProxyCase{"example.com:8080", "example.com", 443, false},
        NoProxyCase{"example.com:http", "example.com", 80, false},
        // IP literals and networks match IP hosts only.
        NoProxyCase{"10.1.2.3", "10.1.2.3", 80, true},
        NoProxyCase{"10.1.2.3", "10.1.2.4", 80, false},
        NoProxyCase{"10.1.2.3:443", "10.1.2.3", 443, true},
        NoProxyCase{"10.1.2.3:443", "10.1.2.3", 80, false},
        NoProxyCase{"::ffff:10.1.2.3", "10.1.2.3", 80, true},
        NoProxyCase{"2001:db8::1", "2001:DB8:0::1", 443, true},
        NoProxyCase{"[2001:db8::1]:443", "2001:db8::1", 443, true},
        NoProxyCase{"[2001:db8::1]:443", "2001:db8::1", 80, false},
        NoProxyCase{"10.0.0.0/8", "10.200.3.4", 443, true},
        NoProxyCase{"10.0.0.0/8", "11.0.0.1", 443, false},
        NoProxyCase{"10.0.0.0/8", "ten.example", 443, false},
        NoProxyCase{"192.168.1.0/25", "192.168.1.127", 443, true},
        NoProxyCase{"192.168.1.0/25", "192.168.1.128", 443, false},
        NoProxyCase{"0.0.0.0/0", "203.0.113.9", 443, true},
        NoProxyCase{"2001:db8::/32", "2001:db8:ffff::1", 443, true},
        NoProxyCase{"2001:db8::/32", "2001:db9::1", 443, false},
        NoProxyCase{"2001:db8::/32", "10.0.0.1", 443, false},
        NoProxyCase{"10.0.0.0/33", "10.0.0.1", 443, false},
        NoProxyCase{"10.0.0.0/x", "10.0.0.1", 443, false},
        NoProxyCase{"10.0.0.1", "ten.example", 443, false}));

}  // namespace
}  // namespace relay
