// Sign-ins against the real relay: every way a sign-in ends (signing out, on every device, a
// password change in the page or on the command line, `user signout`, the user removed) closes
// the pages already open under it within a second, a real bridge's shell included; sign-ins
// outlast a restart and end after a day without use or 30 days in all; a database of the release
// before opens and its users sign in unchanged.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <functional>

#include "auth/password.hpp"
#include "auth/token.hpp"
#include "bridge_run.hpp"
#include "page_helpers.hpp"
#include "serve_fixture.hpp"
#include "store/database.hpp"
#include "store/migrations.hpp"
#include "support/postgres/postgres.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using servetest::Base64;
using servetest::Message;
using servetest::Page;
using servetest::Str;
namespace json = boost::json;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
// The design closes pages within a second; the assertion leaves room for a loaded machine.
constexpr auto kCloseDeadline = 3s;

const std::string kAlicePassword = "alice-Pw-93c1 never logged";

// On both stores: a SQLite file in the relay's data folder, and a database of the test program's
// throwaway PostgreSQL (skipped, saying why, where PostgreSQL is not installed).
class SignInsServe : public ::testing::TestWithParam<store::Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == store::Engine::PostgreSQL) {
      if (auto why = support::Postgres::Missing(); !why.empty()) GTEST_SKIP() << why;
      std::string why;
      auto* pg = support::Postgres::Shared(&why);
      ASSERT_TRUE(pg) << why;
      auto url = pg->NewDatabase();
      ASSERT_TRUE(url) << url.error().Text();
      relay_.UseStore(*url);
    }
    ASSERT_FALSE(tmux_.StartServer());
    relay_.AddUser("alice", kAlicePassword);
    token_ = relay_.AddMachine("box", "alice");
    relay_.MoveClock(0);
    relay_.Start();
  }

  std::string signIn(const std::string& user, const std::string& password) {
    auto cookie = servetest::SignIn(relay_.Port(), user, password);
    EXPECT_TRUE(cookie) << user;
    return cookie.value_or("");
  }

  unsigned me(const std::string& cookie) {
    return servetest::Http(relay_.Port(), "GET", "/api/me", "",
                           {{"Cookie", "vellicor_session=" + cookie}})
        .status;
  }

  servetest::HttpReply post(const std::string& path, const std::string& cookie,
                            const std::string& body = "") {
    return servetest::Http(relay_.Port(), "POST", path, body,
                           {{"Cookie", "vellicor_session=" + cookie},
                            {"Origin", relay_.Origin()},
                            {"Content-Type", "application/json"}});
  }

  std::unique_ptr<Page> page(const std::string& cookie) {
    auto p = std::make_unique<Page>();
    EXPECT_FALSE(p->Open(relay_, cookie));
    EXPECT_TRUE(p->WaitType("hello"));
    return p;
  }

  // The page is closed by the relay, as a page whose sign-in ended, within the deadline.
  void expectClosedSoon(Page& p, std::chrono::steady_clock::time_point since,
                        const std::string& what) {
    ASSERT_TRUE(p.WaitClosed(10s)) << what << ": the page stayed open\n" << relay_.Log();
    auto took = std::chrono::steady_clock::now() - since;
    EXPECT_LT(took, kCloseDeadline)
        << what << ": closed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(p.Socket().CloseCode(), 4001) << what;
    EXPECT_EQ(p.Socket().CloseReason(), "the sign-in has ended") << what;
  }

  // The page still works: a request gets its answer.
  bool stillOpen(Page& p) {
    if (p.Send(Message("close", {{"machine", "nope"}, {"session", "s"}}))) return false;
    return p.WaitType("error", 10s).has_value();
  }

  support::PrivateTmux tmux_;
  servetest::Relay relay_;
  std::string token_;
};

INSTANTIATE_TEST_SUITE_P(Engines, SignInsServe,
                         testing::Values(store::Engine::SQLite, store::Engine::PostgreSQL),
                         [](const auto& info) {
                           return info.param == store::Engine::SQLite ? "SQLite" : "PostgreSQL";
                         });

// Signing out ends the shells of the pages open under the sign-in (two tabs of it here), so
// nothing typed afterwards reaches tmux.
TEST_P(SignInsServe, SigningOutClosesEveryPageOfTheSignInAndItsShell) {
  ASSERT_FALSE(tmux_.NewSession("tmb-work"));
  auto bridge = faults::StartBridge(relay_.URL(), token_, faults::BridgeEnv());
  ASSERT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s));
  std::string cookie = signIn("alice", kAlicePassword);
  std::string other = signIn("alice", kAlicePassword);  // another browser: stays signed in
  auto first = page(cookie);
  auto second = page(cookie);
  auto elsewhere = page(other);
  std::string id;
  ASSERT_TRUE(first->WaitFor([&](const json::object&) {
    const json::object* box = first->Machine("box");
    if (box == nullptr || !box->at("online").as_bool()) return false;
    id = Str(*box, "id");
    return true;
  }));
  ASSERT_FALSE(first->Send(
      Message("open", {{"machine", id}, {"session", "work"}, {"cols", 80}, {"rows", 24}})));
  ASSERT_FALSE(first->Send(
      Message("input",
              {{"machine", id}, {"session", "work"}, {"data", Base64("echo BEFORE-$((6*7))\r")}})));
  ASSERT_TRUE(first->WaitOutput(id, "work", "BEFORE-42")) << first->Output(id, "work");

  auto out = post("/logout", cookie);
  auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(out.status, 204u);
  expectClosedSoon(*first, since, "the page with the terminal");
  expectClosedSoon(*second, since, "the second tab");
  // Typing into the closed socket goes nowhere.
  (void)first->Send(Message("input", {{"machine", id},
                                      {"session", "work"},
                                      {"data", Base64("echo TYPED-AFTER-LOGOUT-$((6*7))\r")}}));
  EXPECT_EQ(me(cookie), 401u);
  Page again;
  EXPECT_TRUE(again.Open(relay_, cookie));
  EXPECT_EQ(again.UpgradeStatus(), 401u);
  EXPECT_TRUE(stillOpen(*elsewhere));
  EXPECT_EQ(me(other), 200u);
  // Seen from tmux itself.
  auto screen = tmux_.TmuxOutput({"capture-pane", "-p", "-t", "=tmb-work:"});
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->find("TYPED-AFTER-LOGOUT-42"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("BEFORE-42"), std::string::npos) << *screen;
}

// Each way of ending sign-ins, with two sign-ins of one user, a page open under each.
TEST_P(SignInsServe, EveryWayOfEndingSignInsClosesTheirPagesWithinASecond) {
  struct Case {
    std::string name;
    // Ends sign-ins, given the user, its password and the two cookies; the new password, if
    // it changes one.
    std::function<std::string(const std::string& user, const std::string& password,
                              const std::string& a)>
        act;
    bool aStays;  // the first sign-in, the one acting in the page, stays
  };
  const std::vector<Case> cases{
      {"user remove",
       [&](const std::string& user, const std::string&, const std::string&) {
         EXPECT_EQ(relay_.Command({"user", "remove", user}).first, 0);
         return std::string();
       },
       false},
      {"user signout",
       [&](const std::string& user, const std::string&, const std::string&) {
         EXPECT_EQ(relay_.Command({"user", "signout", user}).first, 0);
         return std::string();
       },
       false},
      {"user passwd",
       [&](const std::string& user, const std::string&, const std::string&) {
         EXPECT_EQ(relay_.Command({"user", "passwd", user}, "passwd-New-1\n").first, 0);
         return std::string("passwd-New-1");
       },
       false},
      {"sign out everywhere",
       [&](const std::string&, const std::string&, const std::string& a) {
         EXPECT_EQ(post("/logout-everywhere", a).status, 204u);
         return std::string();
       },
       false},
      {"password change in the page",
       [&](const std::string&, const std::string& password, const std::string& a) {
         json::object body{{"current", password}, {"new", "page-New-2"}};
         auto r = post("/password", a, json::serialize(body));
         EXPECT_EQ(r.status, 204u) << r.body;
         return std::string("page-New-2");
       },
       true},
  };
  std::vector<std::string> secrets;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "carol" + std::to_string(++n);
    const std::string password = "carol-Pw-" + std::to_string(n);
    relay_.AddUser(user, password);
    std::string a = signIn(user, password), b = signIn(user, password);
    auto pageA = page(a), pageB = page(b);
    std::string alice = signIn("alice", kAlicePassword);
    auto alicePage = page(alice);

    std::string fresh = c.act(user, password, a);
    secrets.insert(secrets.end(), {password, a, b, fresh});
    auto since = std::chrono::steady_clock::now();
    expectClosedSoon(*pageB, since, c.name + ", the other sign-in");
    if (c.aStays) {
      EXPECT_TRUE(stillOpen(*pageA));
      EXPECT_EQ(me(a), 200u);
    } else {
      expectClosedSoon(*pageA, since, c.name + ", the sign-in that acted");
      EXPECT_EQ(me(a), 401u);
    }
    EXPECT_EQ(me(b), 401u);
    EXPECT_TRUE(stillOpen(*alicePage)) << "another user's page";
    EXPECT_EQ(me(alice), 200u);
    if (!fresh.empty()) {
      servetest::HttpReply r;
      EXPECT_FALSE(servetest::SignIn(relay_.Port(), user, password, &r));
      EXPECT_EQ(r.status, 401u);
      EXPECT_TRUE(servetest::SignIn(relay_.Port(), user, fresh));
    }
  }

  std::string log = relay_.Log();
  for (const auto& secret : secrets) {
    if (!secret.empty()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }

  // A user removed and added again under the same name is someone new: the old cookie does not
  // reach the new user's machines.
  relay_.AddUser("dave", "dave-Pw");
  std::string old = signIn("dave", "dave-Pw");
  ASSERT_EQ(relay_.Command({"user", "remove", "dave"}).first, 0);
  relay_.AddUser("dave", "dave-Pw");
  relay_.AddMachine("box-d", "dave");
  EXPECT_EQ(me(old), 401u);
  Page stale;
  EXPECT_TRUE(stale.Open(relay_, old));
  EXPECT_EQ(stale.UpgradeStatus(), 401u);
}

// The password change wants the current password, checked as a sign-in is (and counted
// against the same limits), and a request from the relay's own page.
TEST_P(SignInsServe, APasswordChangeNeedsTheCurrentPasswordAndTheRelaysOrigin) {
  std::string cookie = signIn("alice", kAlicePassword);
  const std::string right =
      json::serialize(json::object{{"current", kAlicePassword}, {"new", "x"}});
  struct Refusal {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::vector<std::pair<std::string, std::string>> ok{
      {"Cookie", "vellicor_session=" + cookie},
      {"Origin", relay_.Origin()},
      {"Content-Type", "application/json"}};
  auto with = [&](std::string name, std::string value) {
    auto h = ok;
    for (auto& [n, v] : h) {
      if (n == name) v = value;
    }
    return h;
  };
  const std::vector<Refusal> refusals{
      {json::serialize(json::object{{"current", "wrong"}, {"new", "x"}}), ok, 403},
      {json::serialize(json::object{{"current", kAlicePassword}, {"new", ""}}), ok, 400},
      {R"({"current":1,"new":"x"})", ok, 400},
      {"not json", ok, 400},
      {right, with("Origin", "http://evil.example"), 403},
      {right, with("Cookie", "vellicor_session=" + std::string(43, 'x')), 401},
      {right, with("Content-Type", "text/plain"), 415},
  };
  for (const auto& r : refusals) {
    auto got = servetest::Http(relay_.Port(), "POST", "/password", r.body, r.headers);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
  }
  EXPECT_TRUE(servetest::SignIn(relay_.Port(), "alice", kAlicePassword));
  // Wrong current passwords count as failed sign-ins of the user at this address. The sign-in
  // just now forgave the one above; five more are answered, and then the user here must wait
  // (one more only where a second passed between).
  int answered = 0;
  for (int i = 0; i < 9; ++i) {
    auto body =
        json::serialize(json::object{{"current", "guess" + std::to_string(i)}, {"new", "x"}});
    auto got = post("/password", cookie, body);
    if (got.status != 403u) break;
    ++answered;
  }
  EXPECT_GE(answered, 5);
  EXPECT_LE(answered, 6);
  auto limited = post("/password", cookie, right);
  EXPECT_EQ(limited.status, 429u) << limited.body;
  EXPECT_FALSE(limited.headers["retry-after"].empty());
}

// Sign-ins are kept in the database: a restart keeps them. They end after a day without use,
// and 30 days after they began however often they are used.
TEST_P(SignInsServe, SignInsOutlastARestartAndEndWhenIdleADayOrThirtyDaysOld) {
  std::string cookie = signIn("alice", kAlicePassword);
  ASSERT_TRUE(relay_.Stop());
  relay_.Start();
  EXPECT_EQ(me(cookie), 200u);
  auto p = page(cookie);
  EXPECT_TRUE(stillOpen(*p));
  p.reset();

  // Idle: used at 23 h, then not for over a day.
  relay_.MoveClock(23 * kHour);
  EXPECT_EQ(me(cookie), 200u);
  relay_.MoveClock(47 * kHour + 60);
  EXPECT_EQ(me(cookie), 401u);

  // Old: used every 20 hours, it lasts 30 days, and then ends.
  const std::int64_t start = 47 * kHour + 60;
  std::string kept = signIn("alice", kAlicePassword);
  for (std::int64_t at = start; at <= start + 30 * kDay - 60; at += 20 * kHour) {
    relay_.MoveClock(at);
    ASSERT_EQ(me(kept), 200u) << (at - start) / kHour << " h after signing in";
  }
  relay_.MoveClock(start + 30 * kDay + 60);
  EXPECT_EQ(me(kept), 401u);
  // Also after a restart, which reads the same clock.
  ASSERT_TRUE(relay_.Stop());
  relay_.Start();
  EXPECT_EQ(me(kept), 401u);
  EXPECT_TRUE(servetest::SignIn(relay_.Port(), "alice", kAlicePassword));
}

// A data folder as the release before this one left it (schema version 3, users without ids):
// it opens and migrates, its users sign in with their passwords unchanged, and their machines
// are theirs.
TEST(SignInsMigration, ADatabaseOfTheReleaseBeforeOpensAndItsUsersSignIn) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  servetest::Relay relay;
  std::string token = *auth::NewToken();
  {
    std::filesystem::create_directories(relay.DataDir());
    auto db = store::Database::Open(relay.DataDir() + "/relay.db");
    ASSERT_TRUE(db);
    ASSERT_FALSE(store::Migrate(*db, 3));
    auto hash = auth::HashPassword(kAlicePassword, auth::kDefaultCost);
    ASSERT_TRUE(hash);
    // The statements of that release.
    auto user = db->Prepare("INSERT INTO users (name, password_hash, created) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(user);
    user->BindText(1, "alice").BindText(2, *hash).BindInt64(3, 1'700'000'000);
    ASSERT_FALSE(user->Run());
    auto machine = db->Prepare(
        "INSERT INTO machines (id, name, owner, token_sha256, created) "
        "VALUES (lower(hex(randomblob(16))), 'box', 'alice', ?1, 1700000000)");
    ASSERT_TRUE(machine);
    machine->BindBlob(1, auth::TokenDigest(token));
    ASSERT_FALSE(machine->Run());
  }
  relay.Start();
  auto cookie = servetest::SignIn(relay.Port(), "alice", kAlicePassword);
  ASSERT_TRUE(cookie) << relay.Log();
  auto bridge = faults::StartBridge(relay.URL(), token, faults::BridgeEnv());
  EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as: box", 0, 15s));
  Page p;
  ASSERT_FALSE(p.Open(relay, *cookie));
  EXPECT_TRUE(p.WaitFor([&](const json::object&) {
    const json::object* box = p.Machine("box");
    return box != nullptr && box->at("online").as_bool();
  }));
  auto listed = relay.Command({"user", "list"}).second;
  EXPECT_NE(listed.find("alice"), std::string::npos) << listed;
}

}  // namespace
