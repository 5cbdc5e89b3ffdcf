// A SQLite connection, its prepared statements and transactions. Every statement is prepared
// from fixed text with its values bound, never built from input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "errs/errs.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class Statement;

class Database {
 public:
  // Opens or creates the database at path (the file is created with mode 0600 first) in WAL
  // mode with synchronous=FULL, foreign keys on and a busy timeout of 5 s. Nothing is migrated.
  static errs::Result<Database> Open(const std::string& path);

  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs fixed SQL text of one or more statements, without results.
  errs::Error Exec(const char* sql);

  errs::Result<Statement> Prepare(std::string_view sql);

  // "what: SQLite's message for the last failure".
  errs::Error Failure(std::string_view what) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Text and blobs are copied by SQLite.
  Statement& BindText(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindInt64(int index, std::int64_t value);

  // Runs to the next row: true with a row to read, false when done.
  errs::Result<bool> Step();
  // Runs a statement that returns no rows.
  errs::Error Run();
  // SQLite's extended result code of the last Step, e.g. for a constraint failure.
  int LastCode() const { return lastCode_; }

  std::string Text(int column) const;
  std::string Blob(int column) const;
  std::int64_t Int64(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int lastCode_ = 0;
};

// BEGIN IMMEDIATE (the write lock is taken at once, so a transaction never fails half-way for
// another writer), rolled back unless committed.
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
