#include "store/migrations.hpp"

#include <array>
#include <string>
#include <string_view>

namespace store {
namespace {

// Never edit a step once released: add another.
constexpr std::array<const char*, 6> kSteps{
    // 1: users and the machines they own. A user who still owns machines cannot be removed
    // (RESTRICT): removing machines silently with their owner would cut off running bridges by
    // surprise. Times are Unix seconds; a machine never seen has no last_seen.
    "CREATE TABLE users ("
    "  name TEXT PRIMARY KEY NOT NULL,"
    "  password_hash TEXT NOT NULL,"
    "  created INTEGER NOT NULL"
    ") STRICT;"
    "CREATE TABLE machines ("
    "  name TEXT PRIMARY KEY NOT NULL,"
    "  owner TEXT NOT NULL REFERENCES users(name) ON DELETE RESTRICT,"
    "  token_sha256 BLOB NOT NULL UNIQUE CHECK (length(token_sha256) = 32),"
    "  last_seen INTEGER,"
    "  created INTEGER NOT NULL"
    ") STRICT;"
    "CREATE INDEX machines_by_owner ON machines(owner);",

    // 2: a stable id for every machine, told to its bridge and to the page; machines added before
    // it get one here.
    "ALTER TABLE machines ADD COLUMN id TEXT;"
    "UPDATE machines SET id = lower(hex(randomblob(16))) WHERE id IS NULL;"
    "CREATE UNIQUE INDEX machines_by_id ON machines(id);",

    // 3: whether the machine's bridge is connected to the serving relay, which also moves
    // last_seen on while it is, so that a relay that died without clearing it is seen through.
    "ALTER TABLE machines ADD COLUMN online INTEGER NOT NULL DEFAULT 0;",

    // 4: a stable id for every user (users added before it get one here; a user removed and
    // added again is a new one), and the sign-ins, kept by the SHA-256 of the cookie's value for
    // the user's id, which end with their user. Times are Unix seconds.
    "ALTER TABLE users ADD COLUMN id TEXT;"
    "UPDATE users SET id = lower(hex(randomblob(16))) WHERE id IS NULL;"
    "CREATE UNIQUE INDEX users_by_id ON users(id);"
    "CREATE TABLE signins ("
    "  cookie_sha256 BLOB PRIMARY KEY NOT NULL CHECK (length(cookie_sha256) = 32),"
    "  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  created INTEGER NOT NULL,"
    "  last_used INTEGER NOT NULL"
    ") STRICT;"
    "CREATE INDEX signins_by_user ON signins(user_id);",

    // 5: a second factor per user: the TOTP secret (none: off), kept as it is since the relay
    // computes codes from it, and the last step a code was accepted for, so that none is
    // accepted twice.
    "ALTER TABLE users ADD COLUMN totp_secret BLOB;"
    "ALTER TABLE users ADD COLUMN totp_last_step INTEGER;",

    // 6: the audit trail: sign-ins, changes to users and machines, terminals and sessions. The
    // serving relay prunes it to 90 days; a failed sign-in adds to its minute's row (count).
    "CREATE TABLE audit ("
    "  id INTEGER PRIMARY KEY,"
    "  time INTEGER NOT NULL,"
    "  event TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  address TEXT NOT NULL,"
    "  details TEXT NOT NULL,"
    "  count INTEGER NOT NULL DEFAULT 1"
    ") STRICT;"
    "CREATE INDEX audit_by_time ON audit(time);"
    "CREATE INDEX audit_by_user ON audit(user, time);",
};

}  // namespace

std::size_t SchemaSteps() {
  return kSteps.size();
}

errs::Result<std::size_t> SchemaVersion(Database& db) {
  auto stmt = db.Prepare("PRAGMA user_version");
  if (!stmt) return stmt.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return errs::Error::New("no user_version");
  std::int64_t v = stmt->Int64(0);
  if (v < 0) return errs::Error::New("negative schema version");
  return static_cast<std::size_t>(v);
}

errs::Error Migrate(Database& db, std::size_t upTo) {
  if (upTo > kSteps.size()) return errs::Error::New("no such schema step");
  // The version is read inside the transaction, so two relays starting at once do not both
  // apply the same step.
  auto tx = Transaction::Begin(db);
  if (!tx) return errs::Error::Wrap("migrate", tx.error());
  auto version = SchemaVersion(db);
  if (!version) return errs::Error::Wrap("migrate", version.error());
  if (*version > kSteps.size()) {
    return errs::Error::New("the database has schema version " + std::to_string(*version) +
                            ", newer than this relay knows (" + std::to_string(kSteps.size()) +
                            "): use a newer vellicor-relay");
  }
  if (*version >= upTo) return {};
  for (std::size_t step = *version; step < upTo; ++step) {
    if (auto err = db.Exec(kSteps[step])) {
      return errs::Error::Wrap("migrate to schema version " + std::to_string(step + 1), err);
    }
  }
  // PRAGMA takes no bound parameters; the number is ours, not input.
  std::string set = "PRAGMA user_version = " + std::to_string(upTo);
  if (auto err = db.Exec(set.c_str())) return errs::Error::Wrap("migrate", err);
  if (auto err = tx->Commit()) return errs::Error::Wrap("migrate", err);
  return {};
}

}  // namespace store
