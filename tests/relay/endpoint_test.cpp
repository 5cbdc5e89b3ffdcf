// The relay endpoint built from the server URL and token, and which endpoints can be dialled.
#include "relay/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay {
namespace {

// Checks how BuildEndpoint turns a server URL and token into an endpoint, and which endpoints
// CheckDialable then accepts. BuildEndpoint must succeed for every row, even an unusable URL; the
// refusal comes from CheckDialable, with one text for all causes. The first table compares the
// endpoint field by field, the second varies the token alone, and the third reduces building and
// checking to one string. Each case builds its own endpoint, so no state passes between them.
struct EndpointCase {
  std::string url;
  std::string scheme;
  // Percent-decoded and without the brackets of an IPv6 literal, so "[::1]:9000" gives "::1". Its
  // letter case is kept, while the scheme is lowered.
  std::string host;
  // The authority as the URL spells it, less any user information: brackets, percent escapes and
  // even the colon of an empty port stay.
  std::string hostPort;
  // The scheme's default, 443 for wss and 80 for ws, when the URL gives none; 0 when there is no
  // usable port, as for ftp or for 65536.
  uint16_t port;
  bool hasUserInfo;
  bool dialable;
};

class BuildEndpointTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(BuildEndpointTest, MapsSchemeAndAddress) {
  const auto& c = GetParam();
  auto ep = BuildEndpoint(c.url, "T");
  // Stops the case before ep is dereferenced without a value. Rows that cannot be dialled must
  // pass here too.
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  EXPECT_EQ(ep->scheme, c.scheme);
  EXPECT_EQ(ep->host, c.host);
  EXPECT_EQ(ep->hostPort, c.hostPort);
  EXPECT_EQ(ep->port, c.port);
  EXPECT_EQ(ep->hasUserInfo, c.hasUserInfo);
  // The server URL's own path, query and fragment never reach the target.
  EXPECT_EQ(ep->target, "/ws/bridge?token=T");
  // The error converts to true when there is one, so a dialable endpoint yields false.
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
  // What must follow "token=" in the target.
  std::string query;
};

class TokenEncodingTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenEncodingTest, EncodesTokenAsQueryValue) {
  auto ep = BuildEndpoint("https://relay.example", GetParam().token);
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  // The URL is the same for each case, so a difference in the target can only come from the token.
  EXPECT_EQ(ep->target, "/ws/bridge?token=" + GetParam().query);
}

// Letters, digits and "-._~" stay as they are; every other byte here becomes % and two upper-case
// hex digits. A space gives %20 and a plus %2B, so neither can be taken for the other. Encoding
// goes by byte, not by character: the two bytes C3 A9 give "%C3%A9". The explicit length 5 keeps
// the NUL and the z after it in the token, which a plain literal would cut at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenEncodingTest,
    testing::Values(TokenCase{"abcXYZ019-._~", "abcXYZ019-._~"}, TokenCase{"", ""},
                    TokenCase{"a#b", "a%23b"}, TokenCase{"a+b", "a%2Bb"}, TokenCase{"a b", "a%20b"},
                    TokenCase{"a&b=c%d", "a%26b%3Dc%25d"}, TokenCase{"/?:@", "%2F%3F%3A%40"},
                    TokenCase{std::string("\x01\n\x7f\0z", 5), "%01%0A%7F%00z"},
                    TokenCase{"\xc3\xa9", "%C3%A9"}));

// What a server URL dials: "ws host:port" or "wss host:port" (TLS), or the error every unusable URL
// gives. Only the scheme and authority count; the path, query and fragment may hold anything.
struct DialCase {
  std::string url;
  std::string dials;
};

class DialTargetTest : public testing::TestWithParam<DialCase> {};

TEST_P(DialTargetTest, DialsAuthorityOrRefuses) {
  const auto& c = GetParam();
  auto ep = BuildEndpoint(c.url, "SECRET-TOKEN");
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  // Holds for refused URLs as well, and shows that no part of an odd path or query slips into the
  // target.
  EXPECT_EQ(ep->target, "/ws/bridge?token=SECRET-TOKEN");
  std::string got;
  // The error text takes the place of the dial string, so the one comparison below covers both
  // outcomes.
  if (auto err = CheckDialable(*ep)) {
    got = err.Text();
  } else {
    // In an endpoint that can be dialled, a colon in the host marks an IPv6 address. The brackets
    // are put back to set the port apart: host "2001:db8::1" with port 8443 reads
    // "[2001:db8::1]:8443".
    bool v6 = ep->host.find(':') != std::string::npos;
    got =
        ep->scheme + " " + (v6 ? "[" + ep->host + "]" : ep->host) + ":" + std::to_string(ep->port);
  }
  EXPECT_EQ(got, c.dials) << c.url;
}

// Every refused row expects this same text, so a cause reported in other words fails its case.
const std::string kMalformed = "malformed ws or wss URL";

INSTANTIATE_TEST_SUITE_P(
    Urls, DialTargetTest,
    testing::Values(
        // Characters RFC 3986 does not allow in a path or query: dialled all the same.
        DialCase{"http://127.0.0.1:8080/my app", "ws 127.0.0.1:8080"},
        DialCase{"http://127.0.0.1:8080/?q={x}|y", "ws 127.0.0.1:8080"},
        DialCase{"https://relay.example/a b?c=<d>\"e\"#f g^", "wss relay.example:443"},
        DialCase{"ws://relay.example?q=|", "ws relay.example:80"},
        DialCase{"wss://relay.example#top|x", "wss relay.example:443"},
        DialCase{"ws://relay.example/%zz?%", "ws relay.example:80"},
        DialCase{"HTTPS://[2001:db8::1]:8443/x y", "wss [2001:db8::1]:8443"},
        DialCase{"ws://relay.example:/", "ws relay.example:80"},
        // No scheme, or no "//" after it.
        DialCase{"relay.example.com", kMalformed}, DialCase{"", kMalformed},
        DialCase{"localhost:8080", kMalformed}, DialCase{"relay.example.com/ws://x", kMalformed},
        DialCase{"ws:relay.example", kMalformed}, DialCase{"ws:/relay.example", kMalformed},
        DialCase{"://relay.example", kMalformed}, DialCase{"1ws://relay.example", kMalformed},
        DialCase{"w s://relay.example", kMalformed}, DialCase{" ws://relay.example", kMalformed},
        // An unknown scheme.
        DialCase{"ftp://relay.example", kMalformed}, DialCase{"socks5://relay.example", kMalformed},
        // No host.
        DialCase{"ws://", kMalformed}, DialCase{"wss://:8443", kMalformed},
        DialCase{"ws:///path", kMalformed}, DialCase{"ws://?q", kMalformed},
        // A bad host.
        DialCase{"http://relay example/", kMalformed},
        DialCase{"ws://relay.example\\x", kMalformed}, DialCase{"ws://[::1/", kMalformed},
        DialCase{"ws://[::1]x:80", kMalformed}, DialCase{"ws://::1:80", kMalformed},
        DialCase{"ws://[v1.x]", kMalformed}, DialCase{"ws://%5B::1%5D", kMalformed},
        DialCase{"ws://relay%2", kMalformed}, DialCase{"ws://a%0D%0Ab.example", kMalformed},
        // A bad port.
        DialCase{"ws://relay.example:port", kMalformed},
        DialCase{"ws://relay.example:-1", kMalformed},
        DialCase{"ws://relay.example:80:81", kMalformed},
        DialCase{"ws://relay.example:80x", kMalformed},
        DialCase{"ws://relay.example:0", kMalformed},
        DialCase{"ws://relay.example:65536", kMalformed},
        DialCase{"ws://relay.example:99999999999999999999", kMalformed},
        // User information.
        DialCase{"wss://user:pw@relay.example", kMalformed},
        DialCase{"wss://@relay.example", kMalformed}));

}  // namespace
}  // namespace relay
