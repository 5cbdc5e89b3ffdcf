// The second factor and the audit trail through the real relay: enrolment with the command line,
// sign-ins with a password and a code (accepted once; wrong and reused codes counted as failed
// sign-ins), the audit's lines for sign-ins, failures, sign-outs and a real bridge's terminals,
// its filters, each on SQLite and on PostgreSQL; and a database of the release before opening
// with its users signing in as ever.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>

#include "auth/password.hpp"
#include "auth/totp.hpp"
#include "bridge_run.hpp"
#include "serve_fixture.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"
#include "support/postgres/postgres.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;
using servetest::HttpReply;
using servetest::Message;
namespace json = boost::json;

const std::string kPassword = "alice-Pw-9c2e never logged";

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

HttpReply login(const servetest::Relay& relay, const std::string& user, const std::string& password,
                const std::string& code) {
  json::object body{{"user", user}, {"password", password}, {"code", code}};
  return servetest::Http(relay.Port(), "POST", "/login", json::serialize(body),
                         {{"Content-Type", "application/json"}});
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Waits until `audit ARGS` prints every piece (the serving relay writes its events a moment
// after they happen); the last output.
std::string waitAudit(servetest::Relay& relay, const std::vector<std::string>& pieces,
                      std::vector<std::string> args = {}) {
  args.insert(args.begin(), "audit");
  std::string out;
  support::WaitUntil(
      [&] {
        out = relay.Command(args).second;
        for (const auto& p : pieces) {
          if (!has(out, p)) return false;
        }
        return true;
      },
      15s);
  return out;
}

// The secret in the otpauth:// URI that `user totp` printed.
std::string secretOf(const std::string& out) {
  auto at = out.find("otpauth://totp/vellicor:");
  if (at == std::string::npos) return "";
  auto from = out.find("secret=", at);
  auto to = out.find('&', from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return auth::Base32Decode(out.substr(from + 7, to - from - 7)).value_or("");
}

std::string codeAt(const std::string& secret, std::int64_t step) {
  return *auth::HotpCode(secret, static_cast<std::uint64_t>(step), 6);
}

// On both stores: the relay's SQLite file, and a database of the test program's throwaway
// PostgreSQL (skipped, saying why, where PostgreSQL is not installed).
class StoreParam : public ::testing::TestWithParam<store::Engine> {
 protected:
  void SetUp() override {
    if (GetParam() != store::Engine::PostgreSQL) return;
    if (auto why = support::Postgres::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    auto* pg = support::Postgres::Shared(&why);
    ASSERT_TRUE(pg) << why;
    auto url = pg->NewDatabase();
    ASSERT_TRUE(url) << url.error().Text();
    url_ = *url;
  }
  // The relay keeps its accounts in this test's store.
  void use(servetest::Relay& relay) {
    if (!url_.empty()) relay.UseStore(url_);
  }
  store::Location where(const servetest::Relay& relay) const {
    if (url_.empty()) return store::Location::File(relay.DataDir() + "/relay.db");
    return {store::Engine::PostgreSQL, url_};
  }

 private:
  std::string url_;
};

class RelayTotp : public StoreParam {};
class RelayAudit : public StoreParam {};
std::string engineName(const testing::TestParamInfo<store::Engine>& info) {
  return info.param == store::Engine::SQLite ? "SQLite" : "PostgreSQL";
}
INSTANTIATE_TEST_SUITE_P(Engines, RelayTotp,
                         testing::Values(store::Engine::SQLite, store::Engine::PostgreSQL),
                         engineName);
INSTANTIATE_TEST_SUITE_P(Engines, RelayAudit,
                         testing::Values(store::Engine::SQLite, store::Engine::PostgreSQL),
                         engineName);

TEST_P(RelayTotp, EnrolSignInWithACodeOnceAndWrongCodesCount) {
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  relay.AddUser("bob", kPassword);
  EXPECT_EQ(relay.Command({"user", "totp", "nobody"}).first, 1);
  EXPECT_EQ(relay.Command({"user", "totp", "alice", "of"}).first, 1);
  auto [status, out] = relay.Command({"user", "totp", "alice"});
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "otpauth://totp/vellicor:alice?secret=")) << out;
  EXPECT_TRUE(has(out, "&issuer=vellicor")) << out;
  EXPECT_TRUE(has(out, "\u2580") || has(out, "\u2584")) << "no QR code drawn";
  const std::string secret = secretOf(out);
  ASSERT_EQ(secret.size(), auth::kTotpSecretBytes) << out;
  relay.Start();

  // The password alone is not enough, and the answer says a code is needed.
  HttpReply r = login(relay, "alice", kPassword, "");
  EXPECT_EQ(r.status, 401u);
  EXPECT_TRUE(has(r.body, "\"totp\":true")) << r.body;
  // A wrong password says nothing about a code, with or without one.
  r = login(relay, "alice", "wrong", codeAt(secret, auth::TotpStep(unixNow())));
  EXPECT_EQ(r.status, 401u);
  EXPECT_TRUE(has(r.body, "Wrong user or password")) << r.body;
  EXPECT_FALSE(has(r.body, "totp")) << r.body;
  // A malformed code is refused before anything is checked.
  r = login(relay, "alice", kPassword, "12ab56");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(has(r.body, "6 digits")) << r.body;

  const std::string code = codeAt(secret, auth::TotpStep(unixNow()));
  r = login(relay, "alice", kPassword, code);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(has(r.headers["set-cookie"], "vellicor_session=")) << r.headers["set-cookie"];
  // The same code again is refused, even with the right password.
  r = login(relay, "alice", kPassword, code);
  EXPECT_EQ(r.status, 401u);
  EXPECT_TRUE(has(r.body, "used already")) << r.body;
  // Bob has no second factor: his password is enough, as before.
  EXPECT_TRUE(servetest::SignIn(relay.Port(), "bob", kPassword));

  // Wrong codes count as failed sign-ins of alice at this address: after the sign-in above
  // forgave the wrong password, the reused code and four wrong codes make the five free tries,
  // and the next sign-in here is held back (one more only where a second passed between).
  int wrongCodes = 0;
  for (int i = 0; i < 8; ++i) {
    r = login(relay, "alice", kPassword, codeAt(secret, auth::TotpStep(unixNow()) + 10 + i));
    if (r.status != 401u) break;
    EXPECT_TRUE(has(r.body, "Wrong code")) << r.body;
    ++wrongCodes;
  }
  EXPECT_GE(wrongCodes, 4);
  EXPECT_LE(wrongCodes, 5);
  EXPECT_EQ(r.status, 429u) << r.body;
  r = login(relay, "alice", kPassword, codeAt(secret, auth::TotpStep(unixNow()) + 1));
  EXPECT_EQ(r.status, 429u) << r.body;

  // The audit has the sign-ins (the second factor named) and the failures, counted.
  std::string audit = waitAudit(
      relay, {" signin alice 127.0.0.1 password and code", " signin bob 127.0.0.1 password",
              " signin_failed alice 127.0.0.1 ", " totp_on alice - -"});
  EXPECT_TRUE(has(audit, " signin alice 127.0.0.1 password and code")) << audit;
  EXPECT_TRUE(has(audit, " signin bob 127.0.0.1 password\n")) << audit;
  EXPECT_TRUE(has(audit, " signin_failed alice 127.0.0.1 wrong password")) << audit;
  EXPECT_TRUE(has(audit, " times")) << audit;
  EXPECT_TRUE(has(audit, " totp_on alice - -")) << audit;
  std::string bobs = relay.Command({"audit", "-user", "bob"}).second;
  EXPECT_TRUE(has(bobs, " signin bob ")) << bobs;
  EXPECT_FALSE(has(bobs, "alice")) << bobs;

  // Turned off, the password is enough again.
  EXPECT_EQ(relay.Command({"user", "totp", "bob", "off"}).first, 0);
  EXPECT_EQ(relay.Command({"user", "totp", "alice", "off"}).first, 0);
  ASSERT_TRUE(relay.Stop());
  relay.Start();  // the counts of failures are gone with the old process
  EXPECT_TRUE(servetest::SignIn(relay.Port(), "alice", kPassword));
  EXPECT_TRUE(has(waitAudit(relay, {" totp_off alice - -"}), " totp_off alice - -"));

  EXPECT_FALSE(has(relay.Log(), code));
  EXPECT_FALSE(has(relay.Log(), out.substr(out.find("secret="), 39)));
}

TEST_P(RelayAudit, TerminalsOfARealBridgeSessionsAndSignOuts) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  ASSERT_FALSE(tmux.NewSession("tmb-work"));
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  const std::string token = relay.AddMachine("box", "alice");
  relay.Start();
  auto bridge = faults::StartBridge(relay.URL(), token, faults::BridgeEnv());
  ASSERT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s))
      << bridge->Text(faults::Stream::Err);

  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  ASSERT_TRUE(page.WaitFor([&](const json::object&) {
    const json::object* box = page.Machine("box");
    return box && box->at("online").as_bool() && !box->at("sessions").as_array().empty();
  }));
  const std::string id(page.Machine("box")->at("id").as_string());
  ASSERT_FALSE(page.Send(
      Message("open", {{"machine", id}, {"session", "work"}, {"cols", 80}, {"rows", 24}})));
  ASSERT_TRUE(page.WaitType("reset"));
  ASSERT_FALSE(page.Send(Message("close", {{"machine", id}, {"session", "work"}})));
  ASSERT_FALSE(page.Send(Message("session_create", {{"machine", id}, {"name", "more"}})));
  ASSERT_TRUE(page.WaitFor([&](const json::object&) {
    for (const auto& name : page.Machine("box")->at("sessions").as_array()) {
      if (name.as_string() == "more") return true;
    }
    return false;
  }));
  ASSERT_FALSE(page.Send(
      Message("open", {{"machine", id}, {"session", "more"}, {"cols", 80}, {"rows", 24}})));
  ASSERT_TRUE(page.WaitType("reset"));
  ASSERT_FALSE(page.Send(Message("session_close", {{"machine", id}, {"name", "more"}})));
  ASSERT_TRUE(page.WaitType("ended"));
  ASSERT_EQ(servetest::Http(relay.Port(), "POST", "/logout", "",
                            {{"Cookie", "vellicor_session=" + *cookie}})
                .status,
            204u);

  const std::string work = "machine \"box\", session \"work\"";
  const std::string more = "machine \"box\", session \"more\"";
  std::string audit =
      waitAudit(relay, {" terminal_open alice 127.0.0.1:", work, " terminal_close alice 127.0.0.1:",
                        work + ": closed by the page", " session_create alice 127.0.0.1:", more,
                        " session_close alice 127.0.0.1:", more + ": ",
                        " signout alice 127.0.0.1 -", " machine_add alice - machine \"box\""});
  const std::vector<std::string> want{" terminal_open alice 127.0.0.1:",
                                      work + ": closed by the page",
                                      more + ": ",
                                      " session_create alice",
                                      " session_close alice",
                                      " signout alice 127.0.0.1 -",
                                      " machine_add alice - machine \"box\""};
  for (const std::string& line : want) {
    EXPECT_TRUE(has(audit, line)) << line << " in\n" << audit;
  }
  // The second terminal was closed by the session's end, with the reason the page was given.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 10) << audit;
}

TEST_P(RelayAudit, AUserCannotFloodTheTrail) {
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  relay.AddMachine("box", "alice");
  relay.Start();
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  ASSERT_TRUE(page.WaitFor([&](const json::object&) { return page.Machine("box") != nullptr; }));
  const std::string id(page.Machine("box")->at("id").as_string());
  // The machine is offline: opening is allowed all the same, and each open and close is an event.
  for (int i = 0; i < 500; ++i) {
    ASSERT_FALSE(page.Send(
        Message("open", {{"machine", id}, {"session", "s"}, {"cols", 80}, {"rows", 24}})));
    ASSERT_FALSE(page.Send(Message("close", {{"machine", id}, {"session", "s"}})));
  }
  // A request after them all, answered: every one of them has been handled.
  ASSERT_FALSE(page.Send(Message("close", {{"machine", id}, {"session", "never"}})));
  ASSERT_TRUE(page.WaitType("error"));
  ASSERT_TRUE(support::WaitUntil(
      [&] { return has(relay.Log(), "Too many audit events of user alice: events dropped"); }, 15s))
      << relay.Log();
  std::string out;
  support::WaitUntil(
      [&] {
        out = relay.Command({"audit", "-user", "alice"}).second;
        return std::count(out.begin(), out.end(), '\n') >= 600;
      },
      15s);
  const auto lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_GE(lines, 600);
  EXPECT_LT(lines, 1000);
  // The relay carries on: the page's requests are still answered.
  ASSERT_FALSE(page.Send(Message("close", {{"machine", id}, {"session", "never"}})));
  EXPECT_TRUE(page.WaitType("error"));
}

TEST_P(RelayAudit, PasswordChangesAndSignOutsEverywhere) {
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  relay.Start();
  auto post = [&](const std::string& path, const std::string& cookie, const std::string& body) {
    return servetest::Http(relay.Port(), "POST", path, body,
                           {{"Cookie", "vellicor_session=" + cookie},
                            {"Origin", relay.Origin()},
                            {"Content-Type", "application/json"}});
  };
  const std::string fresh = "alice-New-3b1 never logged";
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  json::object change{{"current", kPassword}, {"new", fresh}};
  ASSERT_EQ(post("/password", *cookie, json::serialize(change)).status, 204u);
  ASSERT_EQ(post("/logout-everywhere", *cookie, "").status, 204u);
  ASSERT_EQ(relay.Command({"user", "passwd", "alice"}, kPassword + "\n").first, 0);
  ASSERT_EQ(relay.Command({"user", "signout", "alice"}).first, 0);
  std::string audit =
      waitAudit(relay, {" password_change alice 127.0.0.1 from the page",
                        " signout alice 127.0.0.1 everywhere", " password_change alice - -",
                        " signout alice - everywhere"});
  for (const std::string& line :
       std::vector<std::string>{" password_change alice 127.0.0.1 from the page",
                                " signout alice 127.0.0.1 everywhere (1 sign-ins)",
                                " password_change alice - -", " signout alice - everywhere"}) {
    EXPECT_TRUE(has(audit, line)) << line << " in\n" << audit;
  }
  EXPECT_FALSE(has(audit, fresh));
  EXPECT_FALSE(has(relay.Log(), fresh));
}

TEST_P(RelayAudit, SinceAndUserChooseTheEvents) {
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  {
    auto st = store::Store::Open(where(relay));
    ASSERT_TRUE(st) << st.error().Text();
    const std::int64_t now = unixNow();
    ASSERT_FALSE(st->Audit({{now - 3 * 3600, "signin", "bob", "127.0.0.9", "password"},
                            {now - 2 * 60, "signin", "carol", "127.0.0.8", "password"},
                            {now - 60, "signout", "bob", "127.0.0.9", "line\nforged"}}));
  }
  auto lines = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "audit");
    auto [status, out] = relay.Command(args);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {" signin bob", " user_add alice", " signin carol", " signout bob"}},  // a day
      {{"-since", "1h"}, {" user_add alice", " signin carol", " signout bob"}},
      {{"-since", "90s"}, {" user_add alice", " signout bob"}},
      {{"-since", "4h"}, {" signin bob", " user_add alice", " signin carol", " signout bob"}},
      {{"-since", "4h", "-user", "bob"}, {" signin bob", " signout bob"}},
      {{"-user", "carol"}, {" signin carol"}},
      {{"-user", "nobody"}, {}},
  };
  for (const auto& [args, want] : cases) {
    std::string out = lines(args);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(want.size())) << out;
    for (const auto& piece : want) EXPECT_TRUE(has(out, piece)) << piece << " in\n" << out;
  }
  // Peer text is escaped: one event is one line.
  EXPECT_TRUE(has(lines({"-user", "bob"}), "line\\nforged")) << lines({"-user", "bob"});
  EXPECT_EQ(relay.Command({"audit", "-since", "yesterday"}).first, 2);
  EXPECT_EQ(relay.Command({"audit", "extra"}).first, 1);
}

TEST_P(RelayAudit, TheServingRelayPrunesEventsOlderThan90Days) {
  servetest::Relay relay;
  use(relay);
  relay.AddUser("alice", kPassword);
  {
    auto st = store::Store::Open(where(relay));
    ASSERT_TRUE(st) << st.error().Text();
    const std::int64_t now = unixNow();
    ASSERT_FALSE(st->Audit({{now - 91 * 86400, "signin", "old", "127.0.0.9", "password"},
                            {now - 89 * 86400, "signin", "kept", "127.0.0.9", "password"}}));
  }
  auto past = [&] { return relay.Command({"audit", "-since", "100d"}).second; };
  ASSERT_TRUE(has(past(), " signin old ")) << past();
  relay.Start();
  std::string out;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        out = past();
        return !has(out, " signin old ");
      },
      15s))
      << out;
  EXPECT_TRUE(has(out, " signin kept ")) << out;
  EXPECT_TRUE(has(out, " user_add alice ")) << out;
}

TEST(RelayAuditMigration, ADatabaseOfTheReleaseBeforeOpensAndItsUsersSignIn) {
  servetest::Relay relay;
  {
    // relay.db as the release before this one left it: schema 4, a user with a password and an
    // id.
    std::filesystem::create_directories(relay.DataDir());
    auto db = store::Database::Open(relay.DataDir() + "/relay.db");
    ASSERT_TRUE(db);
    ASSERT_FALSE(store::Migrate(*db, 4));
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    auto user = db->Prepare(
        "INSERT INTO users (id, name, password_hash, created) "
        "VALUES (lower(hex(randomblob(16))), 'old', ?1, 1)");
    ASSERT_TRUE(user);
    user->BindText(1, *hash);
    ASSERT_FALSE(user->Run());
  }
  relay.Start();
  HttpReply r;
  EXPECT_TRUE(servetest::SignIn(relay.Port(), "old", kPassword, &r)) << r.body;
  EXPECT_FALSE(servetest::SignIn(relay.Port(), "old", "wrong", &r));
  std::string audit = waitAudit(relay, {" signin old 127.0.0.1 password", " signin_failed old "});
  EXPECT_TRUE(has(audit, " signin old 127.0.0.1 password")) << audit;
  EXPECT_TRUE(has(audit, " signin_failed old 127.0.0.1 wrong password")) << audit;
}

}  // namespace
