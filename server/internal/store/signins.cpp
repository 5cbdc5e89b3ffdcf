#include "store/signins.hpp"

#include "auth/signins.hpp"

namespace store {
namespace {

// Other relays on the database close the pages of sign-ins that the last statement ended.
errs::Error announced(Database& db) {
  return db.Changes() > 0 ? db.connection().AnnounceChange() : errs::Error();
}

}  // namespace

errs::Error InsertSignIn(Database& db, std::string_view digest, std::string_view userId,
                         std::int64_t now) {
  auto stmt = db.Prepare(
      "INSERT INTO signins (cookie_sha256, user_id, created, last_used) VALUES (?1, ?2, ?3, ?3)");
  if (!stmt) return stmt.error();
  stmt->BindBlob(1, digest).BindText(2, userId).BindInt64(3, now);
  if (auto err = stmt->Run()) return errs::Error::Wrap("sign in", err);
  return {};
}

errs::Result<std::optional<SignIn>> SelectSignIn(Database& db, std::string_view digest) {
  auto stmt = db.Prepare(
      "SELECT s.user_id, u.name, s.created, s.last_used FROM signins s "
      "JOIN users u ON u.id = s.user_id WHERE s.cookie_sha256 = ?1");
  if (!stmt) return stmt.error();
  stmt->BindBlob(1, digest);
  auto row = stmt->Step();
  if (!row) return errs::Error::Wrap("read a sign-in", row.error());
  if (!*row) return std::optional<SignIn>();
  return std::optional<SignIn>(
      SignIn{std::string(digest), stmt->Text(0), stmt->Text(1), stmt->Int64(2), stmt->Int64(3)});
}

errs::Error TouchSignIn(Database& db, std::string_view digest, std::int64_t now) {
  auto stmt =
      db.Prepare("UPDATE signins SET last_used = ?2 WHERE cookie_sha256 = ?1 AND last_used < ?2");
  if (!stmt) return stmt.error();
  stmt->BindBlob(1, digest).BindInt64(2, now);
  if (auto err = stmt->Run()) return errs::Error::Wrap("record a sign-in's use", err);
  return {};
}

errs::Error DeleteSignIn(Database& db, std::string_view digest) {
  auto stmt = db.Prepare("DELETE FROM signins WHERE cookie_sha256 = ?1");
  if (!stmt) return stmt.error();
  stmt->BindBlob(1, digest);
  if (auto err = stmt->Run()) return errs::Error::Wrap("sign out", err);
  return announced(db);
}

errs::Result<std::vector<std::string>> DeleteSignInsOf(Database& db, std::string_view userId,
                                                       std::string_view keep) {
  auto stmt = db.Prepare(
      "DELETE FROM signins WHERE user_id = ?1 AND cookie_sha256 IS DISTINCT FROM ?2 "
      "RETURNING cookie_sha256");
  if (!stmt) return stmt.error();
  stmt->BindText(1, userId);
  if (!keep.empty()) stmt->BindBlob(2, keep);
  std::vector<std::string> ended;
  while (true) {
    auto row = stmt->Step();
    if (!row) return errs::Error::Wrap("end sign-ins", row.error());
    if (!*row) break;
    ended.push_back(stmt->Blob(0));
  }
  if (!ended.empty()) {
    if (auto err = db.connection().AnnounceChange()) return err;
  }
  return ended;
}

errs::Error PruneSignInsOf(Database& db, std::string_view userId, std::int64_t now,
                           std::size_t keepAtMost) {
  auto stmt = db.Prepare(
      "DELETE FROM signins WHERE user_id = ?1 AND (last_used < ?2 OR created < ?3 OR "
      "cookie_sha256 NOT IN (SELECT cookie_sha256 FROM signins WHERE user_id = ?1 "
      "ORDER BY last_used DESC LIMIT ?4))");
  if (!stmt) return stmt.error();
  stmt->BindText(1, userId)
      .BindInt64(2, now - auth::kSignInIdleSeconds)
      .BindInt64(3, now - auth::kSignInLifetimeSeconds)
      .BindInt64(4, static_cast<std::int64_t>(keepAtMost));
  if (auto err = stmt->Run()) return errs::Error::Wrap("end old sign-ins", err);
  return announced(db);
}

errs::Error PruneSignIns(Database& db, std::int64_t now) {
  auto stmt = db.Prepare("DELETE FROM signins WHERE last_used < ?1 OR created < ?2");
  if (!stmt) return stmt.error();
  stmt->BindInt64(1, now - auth::kSignInIdleSeconds)
      .BindInt64(2, now - auth::kSignInLifetimeSeconds);
  if (auto err = stmt->Run()) return errs::Error::Wrap("end expired sign-ins", err);
  return {};
}

}  // namespace store
