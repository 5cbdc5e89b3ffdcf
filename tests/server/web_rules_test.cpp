// The relay's small rules on their own: cookies, origins, the bridge's upgrade target, the pages'
// messages, sign-ins and rate limits.
#include <gtest/gtest.h>

#include <set>

#include "api/page_messages.hpp"
#include "auth/rate_limit.hpp"
#include "web/assets.hpp"
#include "web/http_rules.hpp"
#include "web/login_body.hpp"
#include "web/site.hpp"

namespace {

using namespace std::chrono_literals;

// Checks the relay's rules by calling them directly, with no server running: most tests walk a
// table of inputs and wanted answers, and print the input when one fails. Header and path rules
// come first, then the JSON messages to and from the pages, then sign-ins and rate limits. The
// last two take the current time as an argument, so hours pass in the tests without any waiting.
TEST(WebRules, CookieValues) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"vellicor_session=abc", "abc"},
      {"a=1; vellicor_session=abc; b=2", "abc"},
      {" vellicor_session = \"abc\" ", "abc"},
      {"other=abc", std::nullopt},
      {"xvellicor_session=abc", std::nullopt},
      {"vellicor_session=a; vellicor_session=b", std::nullopt},  // planted beside ours
      {"", std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(web::CookieValue(header, web::kCookieName), want) << header;
  }
  // 86400 seconds are 24 hours. The flag adds only the closing "; Secure", which the next check
  // looks for at the end.
  EXPECT_EQ(web::SessionCookie("v", false),
            "vellicor_session=v; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(web::SessionCookie("v", true).ends_with("; Secure"));
}

TEST(WebRules, SameOrigin) {
  // The scheme must be http or https and is then left out of the comparison; what follows must
  // equal the host, port included, with letter case ignored. So port 8080 against a host without a
  // port is refused, and so is an origin with a user or a path. Browsers send "null" for an origin
  // they will not name.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://Relay.Example", "relay.example", true},
      {"http://relay.example:8080", "relay.example", false},
      {"http://evil.example", "relay.example", false},
      {"null", "relay.example", false},
      {"", "relay.example", false},
      {"http://relay.example", "", false},
      {"http://user@relay.example", "relay.example", false},
      {"http://relay.example/path", "relay.example", false},
      {"ftp://relay.example", "relay.example", false},
  };
  for (const auto& [origin, host, same] : cases) {
    EXPECT_EQ(web::SameOrigin(origin, host), same) << origin << " vs " << host;
  }
}

TEST(WebRules, BridgeTargets) {
  auto t = web::ParseBridgeTarget("/ws/bridge?token=abc-_DEF");
  EXPECT_TRUE(t.isBridge);
  EXPECT_EQ(t.token, "abc-_DEF");
  EXPECT_EQ(web::ParseBridgeTarget("/ws/bridge?x=1&token=t").token, "t");
  // A missing token is still a bridge target, with an empty token: the path alone decides
  // isBridge, so the caller has to judge the token separately.
  EXPECT_EQ(web::ParseBridgeTarget("/ws/bridge").token, "");
  EXPECT_FALSE(web::ParseBridgeTarget("/ws/bridge/x?token=t").isBridge);
  EXPECT_FALSE(web::ParseBridgeTarget("/ws/client?token=t").isBridge);
}

TEST(WebRules, EmbeddedFilesByPath) {
  auto assets = web::EmbeddedAssets();
  // The query is dropped before the lookup, so the second row finds the same page as "/".
  const std::tuple<std::string, std::string> served[] = {
      {"/", "text/html; charset=utf-8"},
      {"/?machine=box&session=work", "text/html; charset=utf-8"},  // a bookmarked terminal
      {"/app.css", "text/css; charset=utf-8"},
      {"/src/main.js", "text/javascript; charset=utf-8"},
      {"/vendor/xterm.mjs", "text/javascript; charset=utf-8"},
      {"/vendor/addon-fit.mjs", "text/javascript; charset=utf-8"},
      {"/vendor/xterm.css", "text/css; charset=utf-8"},
  };
  for (const auto& [target, type] : served) {
    const web::Asset* a = web::FindAsset(assets, target);
    ASSERT_NE(a, nullptr) << target;
    EXPECT_EQ(a->contentType, type) << target;
    EXPECT_FALSE(a->body.empty()) << target;
    // More than two characters with a quote at each end means that the tag is not empty between
    // its quotes.
    EXPECT_TRUE(a->etag.size() > 2 && a->etag.front() == '"' && a->etag.back() == '"');
  }
  EXPECT_NE(web::FindAsset(assets, "/")->body.find("<script type=\"module\" src=\"/src/main.js\">"),
            std::string_view::npos);
  // Paths are matched exactly as written: no "..", double slash, closing slash or letter case is
  // evened out, and the page answers to "/" but not to "/index.html".
  for (std::string target :
       {"/index.html", "/src", "/src/", "/vendor/../app.css", "//app.css", "/APP.CSS", "/app.css/",
        "/node_modules/@xterm/xterm/package.json", "/vendor/xterm.js.map", "", "*"}) {
    EXPECT_EQ(web::FindAsset(assets, target), nullptr) << target;
  }
  // Every path once.
  std::set<std::string_view> paths;
  // insert() gives false in second when the path is already in the set, which would make the
  // lookup ambiguous.
  for (const auto& a : assets) EXPECT_TRUE(paths.insert(a.path).second) << a.path;
}

TEST(WebRules, NotModified) {
  // The header may list several tags, with spaces around them, and a weak W/ tag counts as equal
  // to the strong one. "*" matches whatever the tag is. Quotes belong to the tag, so a bare abc
  // does not match.
  const std::tuple<std::string, bool> cases[] = {
      {"\"abc\"", true}, {"W/\"abc\"", true}, {"\"x\", \"abc\"", true}, {" \"x\" ,\"abc\" ", true},
      {"*", true},       {"\"abcd\"", false}, {"abc", false},           {"", false},
      {",", false},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(web::NotModified(header, "\"abc\""), want) << header;
  }
}

TEST(PageMessages, RequestsAreCheckedFieldByField) {
  auto open =
      api::ParsePageRequest(R"({"type":"open","machine":"m","session":"s","cols":80,"rows":24})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, api::Kind::Open);
  EXPECT_EQ(open->cols, 80);
  auto input =
      api::ParsePageRequest(R"({"type":"input","machine":"m","session":"s","data":"YQ=="})");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->data, "a");
  auto create = api::ParsePageRequest(R"({"type":"session_create","machine":"m","name":"n"})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->session, "n");
  EXPECT_EQ(create->command, "");
  auto take = api::ParsePageRequest(
      R"({"type":"take_size","machine":"m","session":"s","cols":43,"rows":31})");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->kind, api::Kind::TakeSize);
  EXPECT_EQ(take->rows, 31);

  const std::pair<std::string, std::string> bad[] = {
      {"{", "not valid JSON"},
      {"[]", "a message must be a JSON object"},
      {R"({"machine":"m"})", "\"type\" is missing"},
      {R"({"type":"Open","machine":"m"})", "unknown message type"},
      {R"({"type":"close","session":"s"})", "\"machine\" is missing"},
      {R"({"type":"close","machine":7,"session":"s"})", "\"machine\" must be a string"},
      {R"({"type":"open","machine":"m","session":"s","cols":1.5,"rows":1})",
       "\"cols\" must be a whole number"},
      {R"({"type":"open","machine":"m","session":"s","cols":99999999999,"rows":1})",
       "\"cols\" is out of range"},
      {R"({"type":"take_size","machine":"m","session":"s","cols":80})", "\"rows\" is missing"},
      {R"({"type":"input","machine":"m","session":"s","data":"a=b"})",
       "\"data\" must be standard base64"},
      {R"({"type":"session_create","machine":"m","name":"n","command":)" + std::string("\"") +
           std::string(5000, 'c') + "\"}",
       "\"command\" is too long"},
  };
  for (const auto& [text, error] : bad) {
    auto r = api::ParsePageRequest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), error) << text;
  }
}

TEST(PageMessages, WhatThePageIsSent) {
  hub::ViewKey key{"m1", "a<b"};
  EXPECT_EQ(api::OutputMessage(key, "YWJj"),
            R"({"type":"output","machine":"m1","session":"a\u003cb","data":"YWJj"})");
  EXPECT_EQ(api::ResetMessage(key), R"({"type":"reset","machine":"m1","session":"a\u003cb"})");
  EXPECT_EQ(
      api::SizeMessage(key, 43, 31, false),
      R"({"type":"size","machine":"m1","session":"a\u003cb","cols":43,"rows":31,"yours":false})");
  hub::MachineView m{"id", "box", true, "host", "linux", "0.5.1", 17, {"s"}};
  EXPECT_EQ(
      api::MachinesMessage({m}),
      R"({"type":"machines","machines":[{"id":"id","name":"box","online":true,)"
      R"("hostname":"host","os":"linux","version":"0.5.1","last_seen":17,"sessions":["s"]}]})");
  EXPECT_EQ(api::ErrorMessage("open", "m1", "", "no such machine"),
            R"({"type":"error","request":"open","machine":"m1","message":"no such machine"})");
}

TEST(RateLimit, FailuresEmptyTheBucketWhichRefillsOverTime) {
  auth::RateLimit limit(3, 10s, 2);
  auto t = auth::RateLimit::Clock::time_point{} + 100h;
  // Only Failed takes from the bucket: if Allows did too, three units would be gone before the
  // third round.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.Allows("k", t));
    limit.Failed("k", t);
  }
  EXPECT_FALSE(limit.Allows("k", t));
  // Nothing has flowed back at t, so nearly the whole 10 seconds remain; at t + 10s one more try
  // is allowed.
  EXPECT_GT(limit.RetryAfter("k", t), 9s);
  EXPECT_TRUE(limit.Allows("other", t));
  EXPECT_TRUE(limit.Allows("k", t + 10s));
  // The table stays bounded: full buckets are forgotten first.
  limit.Failed("x", t + 10s);
  limit.Failed("y", t + 10s);
  // Three keys have failed by now (k, x and y), but the table was made for two.
  EXPECT_LE(limit.Keys(), 2u);
}

TEST(WebRules, PublicURLs) {
  auto site = web::MakeSite("HTTPS://Relay.Example:443/", false, "127.0.0.1", 8080);
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(web::SiteURL(*site), "https://relay.example");
  EXPECT_EQ(site->aliases.size(), 2u);
  auto v6 = web::MakeSite("", true, "::1", 8443);
  ASSERT_TRUE(v6);
  EXPECT_EQ(web::SiteURL(*v6), "https://[::1]:8443");
  auto open = web::MakeSite("http://[2001:db8::1]:8080", false, "2001:db8::1", 8080);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->aliases.empty());  // not a loopback listener
  for (const char* bad :
       {"ftp://relay.example", "https://relay.example/x", "https://u@relay.example",
        "https://relay.example?q", "https://relay.example#f", "https://relay.example:0", "https://",
        "relay.example"}) {
    EXPECT_FALSE(web::MakeSite(bad, false, "127.0.0.1", 8080)) << bad;
  }
  EXPECT_FALSE(web::MakeSite("", false, "", 8080));  // every address: no name to use
  EXPECT_FALSE(web::MakeSite("", false, "0.0.0.0", 8080));
}

TEST(WebRules, OriginsAndHosts) {
  auto site = web::MakeSite("https://relay.example", false, "127.0.0.1", 8080).value();
  const std::pair<std::string, bool> origins[] = {
      {"https://relay.example", true},
      {"https://RELAY.example:443", true},
      {"http://relay.example", false},
      {"https://relay.example:8443", false},
      {"https://relay.example/", false},
      {"https://evil.example", false},
      {"https://localhost:8080", false},
      {"null", false},
      {"", false},
      {"https://user@relay.example", false},
  };
  for (const auto& [origin, ok] : origins) {
    EXPECT_EQ(web::OriginIsSite(site, origin), ok) << origin;
  }
  using V = web::HostVerdict;
  const std::tuple<std::string, unsigned, std::size_t, V> hosts[] = {
      {"relay.example", 11, 1, V::Ok},
      {"Relay.Example:443", 11, 1, V::Ok},
      {"localhost:8080", 11, 1, V::Ok},
      {"127.0.0.1:8080", 11, 1, V::Ok},
      {"localhost", 11, 1, V::Misdirected},
      {"relay.example:80", 11, 1, V::Misdirected},
      {"evil.example", 11, 1, V::Misdirected},
      {"a@relay.example", 11, 1, V::Misdirected},
      {"relay.example:x", 11, 1, V::Misdirected},
      {"", 11, 1, V::Missing},
      {"", 11, 0, V::Missing},
      {"", 10, 0, V::Ok},
      {"relay.example", 11, 2, V::Missing},
  };
  for (const auto& [host, version, count, verdict] : hosts) {
    EXPECT_EQ(web::CheckHost(site, version, count, host), verdict) << host << " " << version;
  }
}

TEST(WebRules, LoginBodies) {
  auto ok = web::ParseLoginBody(R"({"user":"alice","password":"pw","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "alice");
  EXPECT_EQ(ok->password, "pw");
  EXPECT_TRUE(web::ParseLoginBody(R"({"user":"a","password":""})"));
  const std::string longUser(257, 'u');
  const std::string longPassword(1025, 'p');
  for (const std::string& bad :
       {std::string(R"({"user":"","password":"pw"})"), std::string(R"({"user":"a"})"),
        std::string(R"({"user":1,"password":"pw"})"), std::string(R"(["alice","pw"])"),
        std::string("{"), std::string(""), R"({"user":")" + longUser + R"(","password":"pw"})",
        R"({"user":"a","password":")" + longPassword + R"("})"}) {
    EXPECT_FALSE(web::ParseLoginBody(bad)) << bad;
  }
}

}  // namespace
