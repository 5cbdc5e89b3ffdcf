// The real relay on a real PostgreSQL (a throwaway cluster): two relays share one database, its
// accounts and the end of its sign-ins; a store copied from SQLite keeps its users, sign-ins and
// bridges' tokens working; and while PostgreSQL is away, sign-ins and token checks are answered
// 503 with the reason, /readyz says 503 while /healthz stays 200, open pages carry on, and all
// works again once it is back.
#include <gtest/gtest.h>

#include <thread>

#include "serve_fixture.hpp"
#include "support/postgres/postgres.hpp"

namespace {

using namespace std::chrono_literals;
using servetest::Message;
using servetest::Page;

const std::string kPassword = "alice-Pw-4be0 never logged";
// Pages close within a second of their sign-in ending; the assertion leaves room for a loaded
// machine.
constexpr auto kCloseDeadline = 3s;

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

support::Postgres* shared() {
  static std::string why;
  static support::Postgres* pg = support::Postgres::Shared(&why);
  if (!pg) ADD_FAILURE() << why;
  return pg;
}

// Skips the test, saying why, where PostgreSQL is not installed.
#define NEEDS_POSTGRES()                                                            \
  do {                                                                              \
    if (auto why = support::Postgres::Missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

std::unique_ptr<Page> page(const servetest::Relay& relay, const std::string& cookie) {
  auto p = std::make_unique<Page>();
  EXPECT_FALSE(p->Open(relay, cookie));
  EXPECT_TRUE(p->WaitType("hello"));
  return p;
}

// The page still works: a request gets its answer.
bool stillOpen(Page& p) {
  if (p.Send(Message("close", {{"machine", "nope"}, {"session", "s"}}))) return false;
  return p.WaitType("error", 10s).has_value();
}

void expectClosedSoon(Page& p, std::chrono::steady_clock::time_point since,
                      const std::string& what) {
  ASSERT_TRUE(p.WaitClosed(10s)) << what << ": the page stayed open";
  auto took = std::chrono::steady_clock::now() - since;
  EXPECT_LT(took, kCloseDeadline)
      << what << ": closed after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(p.Socket().CloseCode(), 4001) << what;
}

// A bridge's upgrade with this token: the machine the relay names in its reply, or the status.
std::string dialBridge(const servetest::Relay& relay, const std::string& token) {
  standin::TestClient fake;
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay.Port());
  o.target = "/ws/bridge?token=" + token;
  if (fake.Connect(relay.Port(), o, 10s)) return "status " + std::to_string(fake.UpgradeStatus());
  if (fake.Write(
          R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h","os":"linux","sessions":[]}})",
          false, 5s)) {
    return "no hello";
  }
  auto ready = fake.Read(10s);
  if (!ready) return "no reply";
  auto at = ready->find("\"machine_name\":\"");
  if (at == std::string::npos) return *ready;
  at += 16;
  return ready->substr(at, ready->find('"', at) - at);
}

TEST(RelayPostgres, TwoRelaysShareTheAccountsAndASignInEndedOnOneClosesItsPagesOnBoth) {
  NEEDS_POSTGRES();
  auto* pg = shared();
  ASSERT_TRUE(pg);
  auto url = pg->NewDatabase();
  ASSERT_TRUE(url) << url.error().Text();
  servetest::Relay a, b;
  a.UseStore(*url);
  b.UseStore(*url);
  a.AddUser("alice", kPassword);
  std::string token = a.AddMachine("box", "alice");
  a.Start();
  b.Start();

  // Signed in on one, the cookie is good on the other; the machine's token too.
  auto cookie = servetest::SignIn(a.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie) << a.Log();
  auto onB = page(b, *cookie);
  auto onA = page(a, *cookie);
  EXPECT_EQ(dialBridge(b, token), "box");

  // Signing out on one relay closes the sign-in's pages on both.
  auto since = std::chrono::steady_clock::now();
  auto out = servetest::Http(a.Port(), "POST", "/logout", "",
                             {{"Cookie", "vellicor_session=" + *cookie}, {"Origin", a.Origin()}});
  EXPECT_EQ(out.status / 100, 2u) << out.body;
  expectClosedSoon(*onB, since, "signed out on the other relay");
  expectClosedSoon(*onA, since, "signed out on this relay");

  // So does `user signout` on the command line, for every relay on the database.
  auto again = servetest::SignIn(b.Port(), "alice", kPassword);
  ASSERT_TRUE(again);
  auto second = page(a, *again);
  auto third = page(b, *again);
  since = std::chrono::steady_clock::now();
  EXPECT_EQ(b.Command({"user", "signout", "alice"}).first, 0);
  expectClosedSoon(*second, since, "user signout, page on the first relay");
  expectClosedSoon(*third, since, "user signout, page on the second relay");
  EXPECT_FALSE(b.Log().find(kPassword) != std::string::npos);
}

TEST(RelayPostgres, AStoreCopiedFromSQLiteKeepsItsUsersSignInsSecondFactorsAndTokens) {
  NEEDS_POSTGRES();
  auto* pg = shared();
  ASSERT_TRUE(pg);
  auto url = pg->NewDatabase();
  ASSERT_TRUE(url) << url.error().Text();

  servetest::Relay before;
  before.AddUser("alice", kPassword);
  before.AddUser("bob", "bob-pw");
  std::string token = before.AddMachine("box", "alice");
  EXPECT_EQ(before.Command({"user", "totp", "bob"}).first, 0);
  before.Start();
  EXPECT_EQ(servetest::Http(before.Port(), "GET", "/readyz").status, 200u);  // on SQLite too
  auto cookie = servetest::SignIn(before.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  ASSERT_TRUE(before.Stop());

  const std::string from = "sqlite:" + before.DataDir() + "/relay.db";
  auto [status, out] = before.Command({"store", "copy", from, *url});
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "Copied 2 users, 1 machines, 1 sign-ins and ")) << out;
  // Only into an empty store.
  EXPECT_EQ(before.Command({"store", "copy", from, *url}).first, 1);

  servetest::Relay after;
  after.UseStore(*url);
  after.Start();
  // The sign-in made before the copy is still good, and the password still signs in.
  auto me = servetest::Http(after.Port(), "GET", "/api/me", "",
                            {{"Cookie", "vellicor_session=" + *cookie}});
  EXPECT_EQ(me.status, 200u) << me.body;
  EXPECT_TRUE(servetest::SignIn(after.Port(), "alice", kPassword));
  // Bob still needs his code.
  servetest::HttpReply bob;
  EXPECT_FALSE(servetest::SignIn(after.Port(), "bob", "bob-pw", &bob));
  EXPECT_TRUE(has(bob.body, "\"totp\":true")) << bob.status << " " << bob.body;
  // The bridge's token still names its machine.
  EXPECT_EQ(dialBridge(after, token), "box");
  auto [listed, machines] = after.Command({"machine", "list"});
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(has(machines, "box")) << machines;
  auto [audited, trail] = after.Command({"audit", "-since", "1h"});
  EXPECT_EQ(audited, 0);
  EXPECT_TRUE(has(trail, " machine_add alice ")) << trail;
}

TEST(RelayPostgres, WhilePostgresIsAwaySignInsAndTokensGet503AndOpenPagesCarryOn) {
  NEEDS_POSTGRES();
  auto pg = support::Postgres::Start();
  ASSERT_TRUE(pg) << pg.error().Text();
  auto url = (*pg)->NewDatabase();
  ASSERT_TRUE(url) << url.error().Text();
  servetest::Relay relay;
  relay.UseStore(*url);
  relay.AddUser("alice", kPassword);
  std::string token = relay.AddMachine("box", "alice");
  relay.Start();
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  auto open = page(relay, *cookie);
  auto ready = servetest::Http(relay.Port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 200u) << ready.body;
  EXPECT_EQ(ready.body, "ready\n");

  ASSERT_FALSE((*pg)->Stop());
  // Not ready while the store is away (a result is kept for a second), yet alive.
  for (int i = 0; i < 100 && ready.status == 200; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = servetest::Http(relay.Port(), "GET", "/readyz");
  }
  EXPECT_EQ(ready.status, 503u) << ready.body;
  EXPECT_TRUE(has(ready.body, "not ready: store: the relay's store is unavailable")) << ready.body;
  servetest::HttpReply refused;
  EXPECT_FALSE(servetest::SignIn(relay.Port(), "alice", kPassword, &refused));
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_TRUE(has(refused.body, "the relay's store is unavailable")) << refused.body;
  EXPECT_EQ(dialBridge(relay, token), "status 503");
  EXPECT_TRUE(stillOpen(*open));
  EXPECT_EQ(servetest::Http(relay.Port(), "GET", "/healthz").status, 200u);
  EXPECT_TRUE(has(relay.Log(), "the relay's store is unavailable")) << relay.Log();

  // Back again: the relay's next calls make a new connection.
  ASSERT_FALSE((*pg)->Resume());
  std::optional<std::string> back;
  for (int i = 0; i < 100 && !back; ++i) {
    back = servetest::SignIn(relay.Port(), "alice", kPassword);
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back) << relay.Log();
  for (int i = 0; i < 100 && ready.status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = servetest::Http(relay.Port(), "GET", "/readyz");
  }
  EXPECT_EQ(ready.status, 200u) << ready.body;
  EXPECT_EQ(dialBridge(relay, token), "box");
  EXPECT_TRUE(stillOpen(*open));
}

}  // namespace
