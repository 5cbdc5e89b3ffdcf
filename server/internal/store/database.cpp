// SQLite behind small owners. Durability: WAL with synchronous=FULL, so that a transaction that
// COMMIT confirmed survives a crash of the program and of the machine; with NORMAL, a power cut
// could lose the last confirmed transactions. Writes here are rare (accounts, a machine's last
// sign of life), so the extra fsync per commit costs nothing that matters.
#include "store/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "errs/errno_error.hpp"

namespace store {

errs::Result<Database> Database::Open(const std::string& path) {
  // Created here with owner-only permissions; SQLite gives its -wal and -shm files the same.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errs::ErrnoError("open " + path, errno);
  ::close(fd);

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return errs::Error::New("open " + path + ": " +
                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (auto err = db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "PRAGMA foreign_keys=ON;")) {
    return errs::Error::Wrap("open " + path, err);
  }
  return db;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

errs::Error Database::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failure("sql");
  return {};
}

errs::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) !=
      SQLITE_OK) {
    return Failure("prepare");
  }
  return Statement(db_, stmt);
}

errs::Error Database::Failure(std::string_view what) const {
  // Every connection waits 5 s for a lock (see Open) before it gets SQLITE_BUSY.
  if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) {
    return errs::Error::New("the database is busy: another process has held its lock for 5 s (" +
                            std::string(what) + ": " + sqlite3_errmsg(db_) + ")");
  }
  return errs::Error::New(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::BindText(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindInt64(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

errs::Result<bool> Statement::Step() {
  lastCode_ = sqlite3_step(stmt_);
  if (lastCode_ == SQLITE_ROW) return true;
  if (lastCode_ == SQLITE_DONE) return false;
  return errs::Error::New(sqlite3_errmsg(db_));
}

errs::Error Statement::Run() {
  auto row = Step();
  if (!row) return row.error();
  return {};
}

std::string Statement::Text(int column) const {
  auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::string Statement::Blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

errs::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto err = db.Exec("BEGIN IMMEDIATE")) return err;
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) db_->Exec("ROLLBACK");
}

errs::Error Transaction::Commit() {
  // A failed COMMIT leaves the transaction open: the destructor then rolls it back.
  if (auto err = db_->Exec("COMMIT")) return err;
  db_ = nullptr;
  return {};
}

}  // namespace store
