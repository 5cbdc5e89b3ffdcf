#include "store/users.hpp"

#include "logging/peer_text.hpp"
#include "store/ids.hpp"

namespace store {
namespace {

// One text column of the user of that name, when there is one.
errs::Result<std::optional<std::string>> selectUserText(Database& db, const char* sql,
                                                        std::string_view name) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

}  // namespace

errs::Error InsertUser(Database& db, std::string_view name, std::string_view passwordHash,
                       std::int64_t now) {
  auto id = NewId();
  if (!id) return id.error();
  auto stmt =
      db.Prepare("INSERT INTO users (name, password_hash, created, id) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindText(2, passwordHash).BindInt64(3, now).BindText(4, *id);
  if (auto err = stmt->Run()) {
    if (stmt->LastViolation() == Violation::Duplicate) {
      return errs::Error::New("user \"" + logging::PeerText(name) + "\" already exists");
    }
    return errs::Error::Wrap("add user", err);
  }
  return {};
}

errs::Error DeleteUser(Database& db, std::string_view name) {
  // The machines are named in the refusal, so that the operator knows what to remove first.
  auto owned = db.Prepare("SELECT name FROM machines WHERE owner = ?1 ORDER BY name");
  if (!owned) return owned.error();
  owned->BindText(1, name);
  std::string names;
  while (true) {
    auto row = owned->Step();
    if (!row) return errs::Error::Wrap("remove user", row.error());
    if (!*row) break;
    names += names.empty() ? "" : ", ";
    names += logging::PeerText(owned->Text(0));
  }
  if (!names.empty()) {
    return errs::Error::New("user \"" + logging::PeerText(name) + "\" still owns machines (" +
                            names + "): remove them first");
  }
  auto stmt = db.Prepare("DELETE FROM users WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  if (auto err = stmt->Run()) return errs::Error::Wrap("remove user", err);
  if (db.Changes() == 0) {
    return errs::Error::New("no user \"" + logging::PeerText(name) + "\"");
  }
  // The user's sign-ins went with them.
  return db.connection().AnnounceChange();
}

errs::Result<std::vector<User>> SelectUsers(Database& db) {
  // The subquery counts per user, so a user without machines is still listed, with a count of 0.
  auto stmt = db.Prepare(
      "SELECT u.name, u.created, (SELECT count(*) FROM machines m WHERE m.owner = u.name) "
      "FROM users u ORDER BY u.name");
  if (!stmt) return stmt.error();
  std::vector<User> users;
  while (true) {
    auto row = stmt->Step();
    if (!row) return errs::Error::Wrap("list users", row.error());
    if (!*row) break;
    users.push_back({stmt->Text(0), stmt->Int64(1), static_cast<std::size_t>(stmt->Int64(2))});
  }
  return users;
}

errs::Result<std::optional<std::string>> SelectPasswordHash(Database& db, std::string_view name) {
  return selectUserText(db, "SELECT password_hash FROM users WHERE name = ?1", name);
}

errs::Error ReplacePasswordHashIfUnchanged(Database& db, std::string_view name,
                                           std::string_view previous, std::string_view next) {
  auto stmt =
      db.Prepare("UPDATE users SET password_hash = ?3 WHERE name = ?1 AND password_hash = ?2");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindText(2, previous).BindText(3, next);
  if (auto err = stmt->Run()) return errs::Error::Wrap("store a password hash", err);
  return {};
}

errs::Result<bool> UserExists(Database& db, std::string_view name) {
  auto stmt = db.Prepare("SELECT 1 FROM users WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  // The row's content does not matter: whether Step finds one is the answer.
  return stmt->Step();
}

errs::Result<std::optional<std::string>> SelectUserId(Database& db, std::string_view name) {
  return selectUserText(db, "SELECT id FROM users WHERE name = ?1", name);
}

errs::Result<bool> UpdatePasswordHash(Database& db, std::string_view userId,
                                      std::string_view passwordHash) {
  auto stmt = db.Prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, userId).BindText(2, passwordHash);
  if (auto err = stmt->Run()) return errs::Error::Wrap("change the password", err);
  return db.Changes() > 0;
}

}  // namespace store
