// A connection to the relay's database (SQLite or PostgreSQL), its statements and transactions.
// Every statement is prepared from fixed text with its values bound, never built from input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errs/errs.hpp"
#include "store/connection.hpp"
#include "store/location.hpp"

namespace store {

class Statement;

class Database {
 public:
  // Opens or creates the SQLite database at path (the file is created with mode 0600 first) in
  // WAL mode with synchronous=FULL, foreign keys on and a busy timeout of 5 s. Nothing is
  // migrated.
  static errs::Result<Database> Open(const std::string& path);
  // Opens the database at a location: a SQLite file as above, or a PostgreSQL database (which
  // must exist; the connection is made again when it is lost). Nothing is migrated.
  static errs::Result<Database> Open(const Location& where);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  Engine Kind() const { return conn_->Kind(); }

  // Runs fixed SQL text of one or more statements, without results.
  errs::Error Exec(const char* sql) { return conn_->Exec(sql); }

  // Parameters are written ?1, ?2, ... whatever the engine.
  errs::Result<Statement> Prepare(std::string_view sql);

  // Rows changed by the last statement that changed rows.
  std::int64_t Changes() const { return conn_->Changes(); }

  Connection& connection() { return *conn_; }

 private:
  explicit Database(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<Connection> conn_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() = default;

  // Parameters count from 1; one left unbound is NULL. Values are copied.
  Statement& BindText(int index, std::string_view text) {
    impl_->BindText(index, text);
    return *this;
  }
  Statement& BindBlob(int index, std::string_view bytes) {
    impl_->BindBlob(index, bytes);
    return *this;
  }
  Statement& BindInt64(int index, std::int64_t value) {
    impl_->BindInt64(index, value);
    return *this;
  }

  // Runs to the next row: true with a row to read, false when done.
  errs::Result<bool> Step() { return impl_->Step(); }
  // Runs a statement that returns no rows.
  errs::Error Run();
  // Why the last Step failed, for the refusals a caller words itself.
  Violation LastViolation() const { return impl_->LastViolation(); }

  std::string Text(int column) const { return impl_->Text(column); }
  std::string Blob(int column) const { return impl_->Blob(column); }
  std::int64_t Int64(int column) const { return impl_->Int64(column); }
  bool IsNull(int column) const { return impl_->IsNull(column); }

 private:
  friend class Database;
  explicit Statement(std::unique_ptr<StatementImpl> impl) : impl_(std::move(impl)) {}
  std::unique_ptr<StatementImpl> impl_;
};

// A transaction, rolled back unless committed. On SQLite it is BEGIN IMMEDIATE (the write lock
// is taken at once, so a transaction never fails half-way for another writer).
class Transaction {
 public:
  static errs::Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  errs::Error Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace store
