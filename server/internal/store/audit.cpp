#include "store/audit.hpp"

namespace store {
namespace {

// A NUL byte (a name a client sent as \u0000) as U+FFFD: PostgreSQL's text cannot hold it, and
// an event of the trail must never be lost for it. The same on both engines.
std::string storable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

errs::Error InsertAudit(Database& db, const AuditEvent& given) {
  AuditEvent e = given;
  e.user = storable(e.user);
  e.address = storable(e.address);
  e.details = storable(e.details);
  if (e.event == audit::kSignInFailed) {
    auto add = db.Prepare(
        "UPDATE audit SET count = count + ?4 WHERE id = (SELECT id FROM audit WHERE event = ?1 "
        "AND \"user\" = ?2 AND address = ?3 AND time >= ?5 AND time < ?5 + 60 LIMIT 1)");
    if (!add) return add.error();
    add->BindText(1, e.event).BindText(2, e.user).BindText(3, e.address);
    add->BindInt64(4, e.count).BindInt64(5, e.time - e.time % 60);
    if (auto err = add->Run()) return errs::Error::Wrap("audit", err);
    if (db.Changes() > 0) return {};
  }
  auto stmt = db.Prepare(
      "INSERT INTO audit (time, event, \"user\", address, details, count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return stmt.error();
  stmt->BindInt64(1, e.time).BindText(2, e.event).BindText(3, e.user).BindText(4, e.address);
  stmt->BindText(5, e.details).BindInt64(6, e.count);
  if (auto err = stmt->Run()) return errs::Error::Wrap("audit", err);
  return {};
}

errs::Result<std::vector<AuditEvent>> SelectAudit(Database& db, std::int64_t since,
                                                  const std::optional<std::string>& user,
                                                  std::size_t limit) {
  auto stmt = db.Prepare(
      "SELECT time, event, \"user\", address, details, count FROM audit "
      "WHERE time >= ?1 AND (CAST(?2 AS TEXT) IS NULL OR \"user\" = ?2) ORDER BY time, id LIMIT "
      "?3");
  if (!stmt) return stmt.error();
  stmt->BindInt64(1, since).BindInt64(3, static_cast<std::int64_t>(limit));
  if (user) stmt->BindText(2, *user);
  std::vector<AuditEvent> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return errs::Error::Wrap("read the audit trail", row.error());
    if (!*row) break;
    out.push_back({stmt->Int64(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4),
                   stmt->Int64(5)});
  }
  return out;
}

errs::Error DeleteAuditBefore(Database& db, std::int64_t before) {
  auto stmt = db.Prepare("DELETE FROM audit WHERE time < ?1");
  if (!stmt) return stmt.error();
  stmt->BindInt64(1, before);
  if (auto err = stmt->Run()) return errs::Error::Wrap("prune the audit trail", err);
  return {};
}

}  // namespace store
