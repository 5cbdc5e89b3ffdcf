// The relay's accounts on a real SQLite file and a real PostgreSQL database: users and machines,
// password and token checks, sign-ins; on SQLite, migrations from an older database and what
// reaches the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "auth/signins.hpp"
#include "auth/token.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"
#include "store/unavailable.hpp"
#include "store_backends.hpp"
#include "temp_folder.hpp"
#include "text_shape.hpp"

namespace {

namespace fs = std::filesystem;

// Puts store::Store to work on a database file in a fresh temporary folder per test, and judges it
// by returned values, refusal texts, file modes and the raw bytes on disk. Each test builds its
// state step by step, so later checks lean on earlier calls. A returned errs::Error is true on
// failure while a returned value holder is true on success, so ASSERT_FALSE(st.AddUser(...)) and
// ASSERT_TRUE(token) both demand success. The folder is declared before the store, so the store is
// destroyed first.
constexpr store::Options kCheap{{1024, 8, 1}};

// Throws instead of asserting, because gtest's fatal assertions need a void function; gtest
// reports the exception as a failure of the calling test.
store::Store open(const fs::path& dir) {
  auto st = store::Store::Open(dir, kCheap);
  if (!st) throw std::runtime_error(st.error().Text());
  return std::move(*st);
}

// The stream iterators copy bytes unparsed, zeros and white space included. A file that cannot be
// opened gives an empty string, in which nothing is ever found.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed ASSERT_TRUE leaves only this helper, not the calling test, which goes on with its next
// line.
void expectError(const errs::Error& err, std::string_view piece) {
  ASSERT_TRUE(err) << "expected an error with " << piece;
  EXPECT_NE(err.Text().find(piece), std::string::npos) << err.Text();
}

// Returns 0 when stat fails, so a missing file fails a comparison with 0700 or 0600. The mask
// drops the file type bits.
unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RelayStore : public relaytest::StoreOn {};
VELLICOR_STORE_ENGINES(RelayStore);

TEST_P(RelayStore, UsersAndMachinesWithClearRefusals) {
  auto st = Open(kCheap);
  if (OnSQLite()) {
    EXPECT_EQ(mode(Dir()), 0700u);
    EXPECT_EQ(mode(Dir() / "relay.db"), 0600u);
  }

  ASSERT_FALSE(st.AddUser("alice", "pw-a"));
  ASSERT_FALSE(st.AddUser("bob", "pw-b"));
  expectError(st.AddUser("alice", "other"), "user \"alice\" already exists");
  expectError(st.AddUser("carol", ""), "password cannot be empty");
  expectError(st.AddUser("a/b", "pw"), "cannot hold '/'");

  auto token = st.AddMachine("laptop", "alice");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_TRUE(relaytest::HasShape(*token, 43, relaytest::kUrlSafe)) << *token;
  expectError(st.AddMachine("laptop", "bob").error(), "machine \"laptop\" already exists");
  expectError(st.AddMachine("desk", "nobody").error(), "no user \"nobody\"");
  ASSERT_TRUE(st.AddMachine("desk", "alice"));

  auto users = st.ListUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "alice");
  EXPECT_EQ((*users)[0].machines, 2u);
  EXPECT_EQ((*users)[1].name, "bob");
  EXPECT_EQ((*users)[1].machines, 0u);

  auto machines = st.ListMachines();
  ASSERT_TRUE(machines);
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].name, "desk");
  EXPECT_EQ((*machines)[1].name, "laptop");
  EXPECT_EQ((*machines)[1].owner, "alice");
  EXPECT_FALSE((*machines)[1].lastSeen);
  EXPECT_TRUE(relaytest::HasShape((*machines)[1].id, 32, relaytest::kHexLower));
  EXPECT_NE((*machines)[0].id, (*machines)[1].id);

  ASSERT_FALSE(st.RecordSeen("laptop", 1700000000));
  EXPECT_EQ(st.ListMachines()->at(1).lastSeen, 1700000000);
  expectError(st.RecordSeen("gone", 1), "no machine \"gone\"");

  // An owner of machines stays until they are gone; the refusal names them.
  expectError(st.RemoveUser("alice"), "still owns machines (desk, laptop)");
  ASSERT_FALSE(st.RemoveMachine("laptop"));
  expectError(st.RemoveMachine("laptop"), "no machine \"laptop\"");
  ASSERT_FALSE(st.RemoveMachine("desk"));
  ASSERT_FALSE(st.RemoveUser("alice"));
  expectError(st.RemoveUser("alice"), "no user \"alice\"");
  EXPECT_EQ(st.ListUsers()->size(), 1u);
}

TEST_P(RelayStore, PasswordChecksKnownUnknownAndRemovedUsers) {
  auto st = Open(kCheap);
  ASSERT_FALSE(st.AddUser("alice", "correct horse"));
  ASSERT_FALSE(st.AddUser("bob", "battery staple"));
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"alice", "correct horse", true},
      {"bob", "battery staple", true},
      {"alice", "battery staple", false},
      {"alice", "correct horse ", false},
      {"alice", "", false},
      {"nobody", "correct horse", false},
      {"", "", false},
      {"Alice", "correct horse", false},
  };
  for (const auto& [user, password, ok] : cases) {
    auto verdict = st.VerifyPassword(user, password);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(*verdict, ok) << user << " / " << password;
  }
  ASSERT_FALSE(st.RemoveUser("alice"));
  EXPECT_FALSE(*st.VerifyPassword("alice", "correct horse"));
  // The data survives reopening.
  auto again = Open(kCheap);
  EXPECT_TRUE(*again.VerifyPassword("bob", "battery staple"));
}

TEST_P(RelayStore, MachinesAreFoundByTheirTokenOnly) {
  auto st = Open(kCheap);
  ASSERT_FALSE(st.AddUser("alice", "pw"));
  auto t1 = st.AddMachine("one", "alice");
  auto t2 = st.AddMachine("two", "alice");
  ASSERT_TRUE(t1 && t2);

  auto found = st.FindMachineByToken(*t1);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "one");
  EXPECT_EQ((*found)->owner, "alice");
  EXPECT_EQ((*st.FindMachineByToken(*t2))->name, "two");

  std::string flipped = *t1;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  auto fresh = auth::NewToken();
  for (const std::string& other :
       {flipped, *fresh, t1->substr(0, 42), *t1 + "A", std::string(), std::string("one")}) {
    auto none = st.FindMachineByToken(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << other;
  }
  ASSERT_FALSE(st.RemoveMachine("one"));
  EXPECT_FALSE(*st.FindMachineByToken(*t1));
  EXPECT_TRUE(*st.FindMachineByToken(*t2));
}

TEST(RelayStoreFile, AnOlderDatabaseIsMigratedAndANewerOneRefused) {
  relaytest::TempFolder tmp;
  std::string token = *auth::NewToken();
  {
    // A database as the first schema left it, with a user and a machine in it.
    auto db = store::Database::Open((tmp.Path() / "relay.db").string());
    ASSERT_TRUE(db);
    ASSERT_FALSE(store::Migrate(*db, 1));
    EXPECT_EQ(*store::SchemaVersion(*db), 1u);
    auto hash = auth::HashPassword("old pw", kCheap.cost);
    auto user = db->Prepare("INSERT INTO users (name, password_hash, created) VALUES (?1, ?2, 1)");
    ASSERT_TRUE(user);
    user->BindText(1, "olduser").BindText(2, *hash);
    ASSERT_FALSE(user->Run());
    auto machine = db->Prepare(
        "INSERT INTO machines (name, owner, token_sha256, last_seen, created) "
        "VALUES ('oldbox', 'olduser', ?1, 1600000000, 1)");
    ASSERT_TRUE(machine);
    machine->BindBlob(1, auth::TokenDigest(token));
    ASSERT_FALSE(machine->Run());
  }
  {
    auto st = open(tmp.Path());
    EXPECT_EQ(*store::SchemaVersion(st.database()), store::SchemaSteps());
    EXPECT_TRUE(*st.VerifyPassword("olduser", "old pw"));
    // A user from before user ids signs in as any other.
    auto cookie = st.BeginSignIn("olduser", 1'800'000'000);
    ASSERT_TRUE(cookie && *cookie);
    auto signIn = st.UseSignIn(**cookie, 1'800'000'001);
    ASSERT_TRUE(signIn && *signIn);
    EXPECT_EQ((*signIn)->user, "olduser");
    EXPECT_TRUE(relaytest::HasShape((*signIn)->userId, 32, relaytest::kHexLower));
    auto found = st.FindMachineByToken(token);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "oldbox");
    EXPECT_EQ((*found)->lastSeen, 1600000000);
    EXPECT_TRUE(relaytest::HasShape((*found)->id, 32, relaytest::kHexLower)) << (*found)->id;
    std::string id = (*found)->id;
    // Opening again changes nothing: the id is stable.
    auto again = open(tmp.Path());
    EXPECT_EQ((*again.FindMachineByToken(token))->id, id);
    ASSERT_FALSE(st.database().Exec("PRAGMA user_version = 99"));
  }
  auto newer = store::Store::Open(tmp.Path(), kCheap);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().Text().find("newer than this relay knows"), std::string::npos)
      << newer.error().Text();
}

// Sign-ins end after a day without use and 30 days after they began, when signed out, and with
// their user; a user keeps a bounded number; their last use is written at most once a minute.
TEST_P(RelayStore, SignInsEndByIdlenessAgeSignOutAndTheirUser) {
  auto st = Open(kCheap);
  ASSERT_FALSE(st.AddUser("alice", "pw"));
  const std::int64_t t0 = 1'800'000'000, hour = 3600, day = 24 * hour;
  auto user = [&](const std::string& cookie, std::int64_t at) -> std::string {
    auto found = st.UseSignIn(cookie, at);
    if (!found) return "error: " + found.error().Text();
    return *found ? (*found)->user : "";
  };

  auto idle = st.BeginSignIn("alice", t0);
  ASSERT_TRUE(idle && *idle);
  EXPECT_EQ((*idle)->size(), 43u);
  EXPECT_EQ(user(**idle, t0 + 23 * hour), "alice");
  EXPECT_EQ(user(**idle, t0 + 46 * hour), "alice");  // each use starts the day again
  EXPECT_EQ(user(**idle, t0 + 71 * hour), "");       // then a day and more without
  EXPECT_EQ(user(**idle, t0 + 46 * hour), "");       // and it is gone for good

  auto old = st.BeginSignIn("alice", t0);
  ASSERT_TRUE(old && *old);
  for (std::int64_t at = t0; at <= t0 + 30 * day; at += 20 * hour) {
    EXPECT_EQ(user(**old, at), "alice") << (at - t0) / hour << " h";
  }
  EXPECT_EQ(user(**old, t0 + 30 * day + 1), "");  // used all along, but 30 days old

  // The last use is written once a minute at most.
  auto fresh = st.BeginSignIn("alice", t0);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*st.UseSignIn(**fresh, t0 + 30))->lastUsed, t0);
  EXPECT_EQ((*st.UseSignIn(**fresh, t0 + 61))->lastUsed, t0 + 61);

  ASSERT_FALSE(st.EndSignIn(auth::TokenDigest(**fresh)));
  EXPECT_EQ(user(**fresh, t0 + 62), "");
  EXPECT_EQ(user("x", t0), "");
  EXPECT_EQ(user(std::string(43, 'x'), t0), "");
  auto nobody = st.BeginSignIn("nobody", t0);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);

  // At most so many per user: the least recently used makes room.
  std::vector<std::string> many;
  for (std::size_t i = 0; i < auth::kMaxSignInsPerUser + 1; ++i) {
    many.push_back(**st.BeginSignIn("alice", t0 + static_cast<std::int64_t>(i)));
  }
  EXPECT_EQ(user(many.front(), t0 + 200), "");
  EXPECT_EQ(user(many.back(), t0 + 200), "alice");

  // Removed, and added again under the same name: a new user, whom no old cookie reaches.
  ASSERT_FALSE(st.RemoveUser("alice"));
  ASSERT_FALSE(st.AddUser("alice", "pw"));
  EXPECT_EQ(user(many.back(), t0 + 201), "");
}

TEST(RelayStoreFile, NeitherPasswordNorTokenReachesTheDisk) {
  relaytest::TempFolder tmp;
  const std::string password = "Pw-that-must-never-be-stored-7f3a";
  auto st = open(tmp.Path());
  ASSERT_FALSE(st.AddUser("alice", password));
  auto token = st.AddMachine("laptop", "alice");
  ASSERT_TRUE(token);
  ASSERT_TRUE(*st.VerifyPassword("alice", password));

  // Read while the store is open, so that the write-ahead log still holds the writes.
  fs::path db = tmp.Path() / "relay.db";
  fs::path wal = tmp.Path() / "relay.db-wal";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(mode(wal), 0600u);
  std::string bytes = fileBytes(db) + fileBytes(wal);
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find(*token), std::string::npos);
  // The search does see what is stored: the name and the token's digest are there.
  EXPECT_NE(bytes.find("alice"), std::string::npos);
  EXPECT_NE(bytes.find(auth::TokenDigest(*token)), std::string::npos);
}

}  // namespace

namespace {

// A PostgreSQL store whose server stops answers every call with an error that says the store is
// unavailable, and works again on the next call once the server is back.
TEST(RelayStorePostgres, CallsFailAsUnavailableWhileTheServerIsAwayAndWorkWhenItIsBack) {
  if (auto why = support::Postgres::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto pg = support::Postgres::Start();
  ASSERT_TRUE(pg) << pg.error().Text();
  auto url = (*pg)->NewDatabase();
  ASSERT_TRUE(url) << url.error().Text();
  auto st = store::Store::Open(store::Location{store::Engine::PostgreSQL, *url}, kCheap);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(st->AddUser("alice", "pw"));
  auto token = st->AddMachine("box", "alice");
  ASSERT_TRUE(token);
  ASSERT_FALSE((*pg)->Stop());
  for (int i = 0; i < 3; ++i) {
    auto found = st->FindMachineByToken(*token);
    ASSERT_FALSE(found);
    EXPECT_TRUE(store::IsUnavailable(found.error())) << found.error().Text();
    auto cookie = st->BeginSignIn("alice", 1'800'000'000);
    ASSERT_FALSE(cookie);
    EXPECT_TRUE(store::IsUnavailable(cookie.error())) << cookie.error().Text();
    EXPECT_FALSE(st->ChangedElsewhere());
  }
  ASSERT_FALSE((*pg)->Resume());
  auto found = st->FindMachineByToken(*token);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "box");
  EXPECT_TRUE(*st->VerifyPassword("alice", "pw"));
}

}  // namespace
