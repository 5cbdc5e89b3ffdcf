#include "store/machines.hpp"

#include "logging/peer_text.hpp"
#include "store/ids.hpp"

namespace store {
namespace {

// Read by position, counted from 0, in readMachine and SelectMachineByDigest, so a new column
// belongs at the end: token_sha256 is 5, online is 6.
constexpr std::string_view kColumns = "id, name, owner, last_seen, created, token_sha256, online";

Machine readMachine(const Statement& stmt) {
  Machine m{stmt.Text(0), stmt.Text(1), stmt.Text(2), std::nullopt, stmt.Int64(4)};
  // NULL would read as 0, which is a valid Unix time, so a machine never seen keeps nullopt
  // instead.
  if (!stmt.IsNull(3)) m.lastSeen = stmt.Int64(3);
  m.online = stmt.Int64(6) != 0;
  return m;
}

}  // namespace

errs::Error InsertMachine(Database& db, std::string_view name, std::string_view owner,
                          std::string_view tokenDigest, std::int64_t now) {
  auto id = NewId();
  if (!id) return id.error();
  auto stmt = db.Prepare(
      "INSERT INTO machines (id, name, owner, token_sha256, created) "
      "VALUES (?5, ?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindText(2, owner).BindBlob(3, tokenDigest).BindInt64(4, now);
  stmt->BindText(5, *id);
  if (auto err = stmt->Run()) {
    if (stmt->LastViolation() == Violation::Duplicate) {
      return errs::Error::New("machine \"" + logging::PeerText(name) + "\" already exists");
    }
    if (stmt->LastViolation() == Violation::MissingReference) {
      return errs::Error::New("no user \"" + logging::PeerText(owner) + "\"");
    }
    return errs::Error::Wrap("add machine", err);
  }
  return {};
}

errs::Error DeleteMachine(Database& db, std::string_view name) {
  auto stmt = db.Prepare("DELETE FROM machines WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  if (auto err = stmt->Run()) return errs::Error::Wrap("remove machine", err);
  if (db.Changes() == 0) {
    return errs::Error::New("no machine \"" + logging::PeerText(name) + "\"");
  }
  return {};
}

errs::Result<std::vector<Machine>> SelectMachines(Database& db) {
  auto stmt = db.Prepare("SELECT " + std::string(kColumns) + " FROM machines ORDER BY name");
  if (!stmt) return stmt.error();
  std::vector<Machine> machines;
  while (true) {
    auto row = stmt->Step();
    if (!row) return errs::Error::Wrap("list machines", row.error());
    if (!*row) break;
    machines.push_back(readMachine(*stmt));
  }
  return machines;
}

errs::Result<std::optional<MachineWithDigest>> SelectMachineByDigest(Database& db,
                                                                     std::string_view digest) {
  auto stmt =
      db.Prepare("SELECT " + std::string(kColumns) + " FROM machines WHERE token_sha256 = ?1");
  if (!stmt) return stmt.error();
  stmt->BindBlob(1, digest);
  // One step is enough: token_sha256 is UNIQUE, so at most one row matches.
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<MachineWithDigest>();
  return std::optional<MachineWithDigest>(MachineWithDigest{readMachine(*stmt), stmt->Blob(5)});
}

errs::Error UpdateLastSeen(Database& db, std::string_view name, std::int64_t when) {
  auto stmt = db.Prepare("UPDATE machines SET last_seen = ?2 WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindInt64(2, when);
  if (auto err = stmt->Run()) return errs::Error::Wrap("record last seen", err);
  if (db.Changes() == 0) {
    return errs::Error::New("no machine \"" + logging::PeerText(name) + "\"");
  }
  return {};
}

// A name deleted in the meantime updates nothing and still succeeds.
errs::Error UpdatePresence(Database& db, std::string_view name, bool online, std::int64_t when) {
  auto stmt = db.Prepare("UPDATE machines SET online = ?2, last_seen = ?3 WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindInt64(2, online ? 1 : 0).BindInt64(3, when);
  if (auto err = stmt->Run()) return errs::Error::Wrap("record presence", err);
  return {};
}

errs::Error TouchOnline(Database& db, std::int64_t when) {
  auto stmt = db.Prepare("UPDATE machines SET last_seen = ?1 WHERE online = 1");
  if (!stmt) return stmt.error();
  stmt->BindInt64(1, when);
  if (auto err = stmt->Run()) return errs::Error::Wrap("record presence", err);
  return {};
}

// Leaves last_seen alone, so the last recorded sighting survives a restart of the relay.
errs::Error ClearOnline(Database& db) {
  auto stmt = db.Prepare("UPDATE machines SET online = 0 WHERE online = 1");
  if (!stmt) return stmt.error();
  if (auto err = stmt->Run()) return errs::Error::Wrap("record presence", err);
  return {};
}

errs::Result<std::optional<std::string>> SelectOwner(Database& db, std::string_view machine) {
  auto stmt = db.Prepare("SELECT owner FROM machines WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, machine);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

}  // namespace store
