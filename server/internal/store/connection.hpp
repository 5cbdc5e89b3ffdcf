// What the store needs of a database engine: one connection, statements with values bound by
// position, transactions, the schema's version and a sign that another connection has ended
// sign-ins. SQLite (sqlite_connection.cpp) and PostgreSQL (pg_connection.cpp) provide it; the
// tables above see only Database and Statement (database.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace store {

enum class Engine { SQLite, PostgreSQL };

// Why a statement failed, where a caller words the refusal itself.
enum class Violation { None, Duplicate, MissingReference, Other };

class StatementImpl {
 public:
  virtual ~StatementImpl() = default;
  virtual void BindText(int index, std::string_view text) = 0;
  virtual void BindBlob(int index, std::string_view bytes) = 0;
  virtual void BindInt64(int index, std::int64_t value) = 0;
  virtual errs::Result<bool> Step() = 0;
  virtual Violation LastViolation() const = 0;
  virtual std::string Text(int column) const = 0;
  virtual std::string Blob(int column) const = 0;
  virtual std::int64_t Int64(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Engine Kind() const = 0;
  virtual errs::Error Exec(const char* sql) = 0;
  // sql numbers its parameters ?1, ?2, ...
  virtual errs::Result<std::unique_ptr<StatementImpl>> Prepare(std::string_view sql) = 0;
  // Rows changed by the last statement that changed rows.
  virtual std::int64_t Changes() const = 0;
  // A transaction that takes the write lock at once (SQLite) or that can only commit or roll
  // back as a whole (PostgreSQL, whose rows lock as they are written).
  virtual errs::Error Begin() = 0;
  virtual errs::Error Commit() = 0;
  virtual void Rollback() = 0;
  // Within a transaction: waits until no other relay is migrating the same database.
  virtual errs::Error LockSchema() = 0;
  virtual errs::Result<std::size_t> SchemaVersion() = 0;
  virtual errs::Error SetSchemaVersion(std::size_t version) = 0;
  // Whether another connection has ended sign-ins (or, for SQLite, written at all) since the
  // last call; the first call only starts watching.
  virtual errs::Result<bool> ChangedElsewhere() = 0;
  // Tells the other connections' ChangedElsewhere that sign-ins ended (at commit, inside a
  // transaction). SQLite tells them by itself.
  virtual errs::Error AnnounceChange() = 0;
};

// The one number a query of one row and one column gives (a version, a count), on either engine.
inline errs::Result<std::int64_t> SingleInt64(Connection& conn, const char* sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return stmt.error();
  auto row = (*stmt)->Step();
  if (!row) return row.error();
  if (!*row) return errs::Error::New(std::string("no result of ") + sql);
  return (*stmt)->Int64(0);
}

errs::Result<std::unique_ptr<Connection>> OpenSQLite(const std::string& path);
// url: postgres://... or postgresql://...; shown: the same without its password, for errors.
errs::Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& url,
                                                       const std::string& shown);

}  // namespace store
