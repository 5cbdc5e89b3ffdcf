// The relay endpoint built from the server URL and token, and which endpoints can be dialled.
#include "relay/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

struct EndpointCase {
  std::string url;
  std::string scheme;
  std::string host;
  std::string hostPort;
  uint16_t port;
  bool hasUserInfo;
  bool dialable;
};

class BuildEndpointTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(BuildEndpointTest, MapsSchemeAndAddress) {
  const auto& c = GetParam();
  auto ep = BuildEndpoint(c.url, "T");
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  EXPECT_EQ(ep->scheme, c.scheme);
  EXPECT_EQ(ep->host, c.host);
  EXPECT_EQ(ep->hostPort, c.hostPort);
  EXPECT_EQ(ep->port, c.port);
  EXPECT_EQ(ep->hasUserInfo, c.hasUserInfo);
  // The server URL's own path, query and fragment never reach the target.
  EXPECT_EQ(ep->target, "/ws/bridge?token=T");
  auto err = CheckDialable(*ep);
  if (c.dialable) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), "malformed ws or wss URL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BuildEndpointTest,
    testing::Values(EndpointCase{"https://relay.example/app?x=1", "wss", "relay.example",
                                 "relay.example", 443, false, true},
                    EndpointCase{"http://localhost:8080", "ws", "localhost", "localhost:8080", 8080,
                                 false, true},
                    EndpointCase{"HTTPS://Relay.Example:8443/x#frag", "wss", "Relay.Example",
                                 "Relay.Example:8443", 8443, false, true},
                    EndpointCase{"ws://relay.example/ws/bridge?token=old", "ws", "relay.example",
                                 "relay.example", 80, false, true},
                    EndpointCase{"WSS://relay.example", "wss", "relay.example", "relay.example",
                                 443, false, true},
                    EndpointCase{"ws://127.0.0.1", "ws", "127.0.0.1", "127.0.0.1", 80, false, true},
                    EndpointCase{"ws://[::1]:9000/", "ws", "::1", "[::1]:9000", 9000, false, true},
                    EndpointCase{"https://[2001:db8::1]", "wss", "2001:db8::1", "[2001:db8::1]",
                                 443, false, true},
                    // An empty port counts as none given.
                    EndpointCase{"http://relay.example:", "ws", "relay.example",
                                 "relay.example:", 80, false, true},
                    // Without a scheme the host becomes the scheme.
                    EndpointCase{"localhost:8080", "localhost", "", "", 0, false, false},
                    EndpointCase{"ftp://relay.example", "ftp", "relay.example", "relay.example", 0,
                                 false, false},
                    EndpointCase{"wss://user:pw@relay.example", "wss", "relay.example",
                                 "relay.example", 443, true, false},
                    EndpointCase{"wss://user@relay.example", "wss", "relay.example",
                                 "relay.example", 443, true, false},
                    EndpointCase{"ws://relay.example:65536", "ws", "relay.example",
                                 "relay.example:65536", 0, false, false},
                    EndpointCase{"ws://relay.example:0", "ws", "relay.example", "relay.example:0",
                                 0, false, false},
                    EndpointCase{"ws:///no-host", "ws", "", "", 80, false, false},
                    // Decoded spaces or line breaks would reach the Host header.
                    EndpointCase{"ws://a%0D%0AInjected%20b.example", "ws",
                                 "a\r\nInjected b.example", "a%0D%0AInjected%20b.example", 80,
                                 false, false}));

struct TokenCase {
  std::string token;
  std::string query;
};

class TokenEncodingTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenEncodingTest, EncodesTokenAsQueryValue) {
  auto ep = BuildEndpoint("https://relay.example", GetParam().token);
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  EXPECT_EQ(ep->target, "/ws/bridge?token=" + GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenEncodingTest,
    testing::Values(TokenCase{"abcXYZ019-._~", "abcXYZ019-._~"}, TokenCase{"", ""},
                    TokenCase{"a#b", "a%23b"}, TokenCase{"a+b", "a%2Bb"}, TokenCase{"a b", "a%20b"},
                    TokenCase{"a&b=c%d", "a%26b%3Dc%25d"}, TokenCase{"/?:@", "%2F%3F%3A%40"},
                    TokenCase{std::string("\x01\n\x7f\0z", 5), "%01%0A%7F%00z"},
                    TokenCase{"\xc3\xa9", "%C3%A9"}));

TEST(BuildEndpointTest, UnparsableUrlFailsWithoutToken) {
  for (std::string url : {"", "://relay.example", "http://relay example/", "ws://[::1/"}) {
    auto ep = BuildEndpoint(url, "SECRET-TOKEN");
    ASSERT_FALSE(ep.ok()) << url;
    EXPECT_FALSE(ep.error().Text().empty()) << url;
    EXPECT_EQ(ep.error().Text().find("SECRET"), std::string::npos) << ep.error().Text();
  }
}

}  // namespace
}  // namespace relay
