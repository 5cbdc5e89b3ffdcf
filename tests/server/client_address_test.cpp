// Whose request it is behind trusted proxies: a table of peers, X-Forwarded-For values and the
// client each makes, or the refusal; and the keys clients are counted under.
#include "web/client_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ip = boost::asio::ip;

struct Case {
  std::string peer;
  std::string forwarded;
  std::string client;  // empty: refused
};

TEST(ClientAddress, FromTrustedProxiesOnly) {
  web::TrustedProxies trusted;
  for (std::string cidr : {"10.0.0.0/8", "192.0.2.7", "fd00::/8", "::1/128"}) {
    ASSERT_FALSE(trusted.Add(cidr)) << cidr;
  }
  const Case cases[] = {
      {"203.0.113.1", "198.51.100.2", "203.0.113.1"},  // not a proxy: ignored
      {"203.0.113.1", "banana", "203.0.113.1"},        // even when malformed
      {"10.1.2.3", "", "10.1.2.3"},                    // a proxy's own request
      {"10.1.2.3", "198.51.100.2", "198.51.100.2"},
      {"10.1.2.3", " 198.51.100.2 ,\t10.4.4.4", "198.51.100.2"},         // proxies in the chain
      {"10.1.2.3", "6.6.6.6, 198.51.100.2, 192.0.2.7", "198.51.100.2"},  // left of it: a claim
      {"10.1.2.3", "10.9.9.9, 192.0.2.7", "10.9.9.9"},    // all trusted: the left-most
      {"::ffff:10.1.2.3", "2001:db8::5", "2001:db8::5"},  // a dual-stack socket's IPv4 peer
      {"::1", "::ffff:198.51.100.2", "198.51.100.2"},
      {"fd12::1", "2001:db8::5, fd00::9", "2001:db8::5"},
      {"10.1.2.3", "banana", ""},
      {"10.1.2.3", "198.51.100.2,", ""},
      {"10.1.2.3", ",198.51.100.2", ""},
      {"10.1.2.3", "198.51.100.2:443", ""},
      {"10.1.2.3", "[2001:db8::5]", ""},
      {"10.1.2.3", "198.51.100.2 198.51.100.3", ""},
  };
  for (const Case& c : cases) {
    auto got = web::ClientAddress(ip::make_address(c.peer), c.forwarded, trusted);
    if (c.client.empty()) {
      EXPECT_FALSE(got) << c.peer << " / " << c.forwarded;
      if (!got) {
        EXPECT_NE(got.error().Text().find("X-Forwarded-For"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(got) << c.peer << " / " << c.forwarded << ": " << got.error().Text();
      EXPECT_EQ(got->to_string(), c.client) << c.peer << " / " << c.forwarded;
    }
  }
  std::string many = "198.51.100.2";
  for (std::size_t i = 1; i < web::kMaxForwardedHops; ++i) many += ",10.0.0.1";
  EXPECT_TRUE(web::ClientAddress(ip::make_address("10.1.2.3"), many, trusted));
  EXPECT_FALSE(web::ClientAddress(ip::make_address("10.1.2.3"), many + ",10.0.0.1", trusted));
}

TEST(ClientAddress, UnusableProxiesAreRefusedByName) {
  web::TrustedProxies trusted;
  for (std::string bad :
       {"10.0.0.0/33", "10.0.0/8", "example.com", "::1/129", "", "/8", "10.0.0.0/"}) {
    auto err = trusted.Add(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Text().find("\"" + bad + "\""), std::string::npos) << err.Text();
  }
  EXPECT_TRUE(trusted.Empty());
}

TEST(ClientAddress, IPv6ClientsAreCountedByTheirSlash64) {
  EXPECT_EQ(web::AddressKey(ip::make_address("198.51.100.2")), "198.51.100.2");
  EXPECT_EQ(web::AddressKey(ip::make_address("::ffff:198.51.100.2")), "198.51.100.2");
  EXPECT_EQ(web::AddressKey(ip::make_address("2001:db8:1:2:aaaa::1")),
            web::AddressKey(ip::make_address("2001:db8:1:2:bbbb::9")));
  EXPECT_NE(web::AddressKey(ip::make_address("2001:db8:1:2::1")),
            web::AddressKey(ip::make_address("2001:db8:1:3::1")));
}

}  // namespace
