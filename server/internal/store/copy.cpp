#include "store/copy.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"

namespace store {
namespace {

enum class Type { Text, Blob, Int };

struct Column {
  std::string_view name;
  Type type;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
  std::string_view order;  // the source's order, kept (the audit trail's ids are made anew)
};

// Columns are quoted, since "user" is a reserved word in PostgreSQL.
const std::array<Table, 4>& tables() {
  static const std::array<Table, 4> kTables{{
      {"users",
       {{"name", Type::Text},
        {"password_hash", Type::Text},
        {"created", Type::Int},
        {"id", Type::Text},
        {"totp_secret", Type::Blob},
        {"totp_last_step", Type::Int}},
       "name"},
      {"machines",
       {{"name", Type::Text},
        {"owner", Type::Text},
        {"token_sha256", Type::Blob},
        {"last_seen", Type::Int},
        {"created", Type::Int},
        {"id", Type::Text}},
       "name"},
      {"signins",
       {{"cookie_sha256", Type::Blob},
        {"user_id", Type::Text},
        {"created", Type::Int},
        {"last_used", Type::Int}},
       "created"},
      {"audit",
       {{"time", Type::Int},
        {"event", Type::Text},
        {"user", Type::Text},
        {"address", Type::Text},
        {"details", Type::Text},
        {"count", Type::Int}},
       "id"},
  }};
  return kTables;
}

// The statements' text is made from the fixed names above, never from input.
std::string columnList(const Table& t) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += "\"" + std::string(c.name) + "\"";
  }
  return out;
}

errs::Result<std::int64_t> rows(Database& db, const Table& t) {
  auto stmt = db.Prepare("SELECT count(*) FROM " + std::string(t.name));
  if (!stmt) return stmt.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  return *row ? stmt->Int64(0) : 0;
}

errs::Result<std::size_t> copyTable(Database& from, Database& to, const Table& t) {
  std::string columns = columnList(t);
  auto read = from.Prepare("SELECT " + columns + " FROM " + std::string(t.name) + " ORDER BY " +
                           std::string(t.order));
  if (!read) return read.error();
  std::string marks;
  for (std::size_t i = 1; i <= t.columns.size(); ++i) {
    marks += (i > 1 ? ", ?" : "?") + std::to_string(i);
  }
  std::string insert =
      "INSERT INTO " + std::string(t.name) + " (" + columns + ") VALUES (" + marks + ")";
  std::size_t copied = 0;
  while (true) {
    auto row = read->Step();
    if (!row) return errs::Error::Wrap("read " + std::string(t.name), row.error());
    if (!*row) break;
    auto write = to.Prepare(insert);
    if (!write) return write.error();
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      int col = static_cast<int>(i);
      if (read->IsNull(col)) continue;  // unbound: NULL
      switch (t.columns[i].type) {
        case Type::Text:
          write->BindText(col + 1, read->Text(col));
          break;
        case Type::Blob:
          write->BindBlob(col + 1, read->Blob(col));
          break;
        case Type::Int:
          write->BindInt64(col + 1, read->Int64(col));
          break;
      }
    }
    if (auto err = write->Run()) return errs::Error::Wrap("write " + std::string(t.name), err);
    ++copied;
  }
  return copied;
}

}  // namespace

errs::Result<CopyCounts> CopyStore(const Location& from, const Location& to) {
  auto source = Store::OpenToRead(from);
  if (!source) return errs::Error::Wrap("the store to copy from, " + from.Shown(), source.error());
  auto target = Database::Open(to);
  if (!target) return errs::Error::Wrap("the store to copy to, " + to.Shown(), target.error());
  if (auto err = Migrate(*target)) {
    return errs::Error::Wrap("the store to copy to, " + to.Shown(), err);
  }
  auto tx = Transaction::Begin(*target);
  if (!tx) return tx.error();
  for (const auto& t : tables()) {
    auto n = rows(*target, t);
    if (!n) return n.error();
    if (*n > 0) {
      return errs::Error::New("the store to copy to, " + to.Shown() + ", is not empty (its " +
                              std::string(t.name) + " table has rows): copy only into a new one");
    }
  }
  CopyCounts counts;
  std::size_t* into[] = {&counts.users, &counts.machines, &counts.signIns, &counts.auditEvents};
  for (std::size_t i = 0; i < tables().size(); ++i) {
    auto n = copyTable(source->database(), *target, tables()[i]);
    if (!n) return n.error();
    *into[i] = *n;
  }
  if (auto err = tx->Commit()) return err;
  return counts;
}

}  // namespace store
