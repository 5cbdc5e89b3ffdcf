#include "store/database.hpp"

namespace store {

errs::Result<Database> Database::Open(const std::string& path) {
  auto conn = OpenSQLite(path);
  if (!conn) return conn.error();
  return Database(std::move(*conn));
}

errs::Result<Database> Database::Open(const Location& where) {
  auto conn = where.engine == Engine::SQLite ? OpenSQLite(where.target)
                                             : OpenPostgres(where.target, where.Shown());
  if (!conn) return conn.error();
  return Database(std::move(*conn));
}

errs::Result<Statement> Database::Prepare(std::string_view sql) {
  auto impl = conn_->Prepare(sql);
  if (!impl) return impl.error();
  return Statement(std::move(*impl));
}

errs::Error Statement::Run() {
  auto row = Step();
  if (!row) return row.error();
  return {};
}

errs::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto err = db.connection().Begin()) return err;
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) db_->connection().Rollback();
}

errs::Error Transaction::Commit() {
  // A failed COMMIT leaves the transaction open: the destructor then rolls it back.
  if (auto err = db_->connection().Commit()) return err;
  db_ = nullptr;
  return {};
}

}  // namespace store
