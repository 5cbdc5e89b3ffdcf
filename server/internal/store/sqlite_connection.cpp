// SQLite behind the store's connection. Durability: WAL with synchronous=FULL, so that a
// transaction that COMMIT confirmed survives a crash of the program and of the machine; with
// NORMAL, a power cut could lose the last confirmed transactions. Writes here are rare (accounts,
// a machine's last sign of life), so the extra fsync per commit costs nothing that matters.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <utility>

#include "errs/errno_error.hpp"
#include "store/connection.hpp"

namespace store {
namespace {

errs::Error failure(sqlite3* db, std::string_view what) {
  // Every connection waits 5 s for a lock (see OpenSQLite) before it gets SQLITE_BUSY.
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY) {
    return errs::Error::New("the database is busy: another process has held its lock for 5 s (" +
                            std::string(what) + ": " + sqlite3_errmsg(db) + ")");
  }
  return errs::Error::New(std::string(what) + ": " + sqlite3_errmsg(db));
}

class SQLiteStatement final : public StatementImpl {
 public:
  SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SQLiteStatement() override { sqlite3_finalize(stmt_); }
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  void BindText(int index, std::string_view text) override {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void BindBlob(int index, std::string_view bytes) override {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
  void BindInt64(int index, std::int64_t value) override {
    sqlite3_bind_int64(stmt_, index, value);
  }

  errs::Result<bool> Step() override {
    lastCode_ = sqlite3_step(stmt_);
    if (lastCode_ == SQLITE_ROW) return true;
    if (lastCode_ == SQLITE_DONE) return false;
    return errs::Error::New(sqlite3_errmsg(db_));
  }

  Violation LastViolation() const override {
    if (lastCode_ == SQLITE_ROW || lastCode_ == SQLITE_DONE || lastCode_ == 0) {
      return Violation::None;
    }
    if (lastCode_ == SQLITE_CONSTRAINT_PRIMARYKEY) return Violation::Duplicate;
    if (lastCode_ == SQLITE_CONSTRAINT_FOREIGNKEY) return Violation::MissingReference;
    return Violation::Other;
  }

  std::string Text(int column) const override {
    auto* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
  }
  std::string Blob(int column) const override {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
  }
  std::int64_t Int64(int column) const override { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const override {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int lastCode_ = 0;
};

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  Engine Kind() const override { return Engine::SQLite; }

  errs::Error Exec(const char* sql) override {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(db_, "sql");
    return {};
  }

  errs::Result<std::unique_ptr<StatementImpl>> Prepare(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) !=
        SQLITE_OK) {
      return failure(db_, "prepare");
    }
    return std::unique_ptr<StatementImpl>(std::make_unique<SQLiteStatement>(db_, stmt));
  }

  std::int64_t Changes() const override { return sqlite3_changes(db_); }

  errs::Error Begin() override { return Exec("BEGIN IMMEDIATE"); }
  errs::Error Commit() override { return Exec("COMMIT"); }
  void Rollback() override { Exec("ROLLBACK"); }
  // BEGIN IMMEDIATE already holds the write lock.
  errs::Error LockSchema() override { return {}; }

  errs::Result<std::size_t> SchemaVersion() override {
    auto v = pragma("PRAGMA user_version");
    if (!v) return v.error();
    if (*v < 0) return errs::Error::New("negative schema version");
    return static_cast<std::size_t>(*v);
  }

  errs::Error SetSchemaVersion(std::size_t version) override {
    // PRAGMA takes no bound parameters; the number is ours, not input.
    std::string set = "PRAGMA user_version = " + std::to_string(version);
    return Exec(set.c_str());
  }

  errs::Result<bool> ChangedElsewhere() override {
    // data_version moves when another connection commits a change to the file.
    auto v = pragma("PRAGMA data_version");
    if (!v) return v.error();
    bool changed = dataVersion_ >= 0 && *v != dataVersion_;
    dataVersion_ = *v;
    return changed;
  }

  errs::Error AnnounceChange() override { return {}; }

 private:
  errs::Result<std::int64_t> pragma(const char* sql) { return SingleInt64(*this, sql); }

  sqlite3* db_;
  std::int64_t dataVersion_ = -1;
};

}  // namespace

errs::Result<std::unique_ptr<Connection>> OpenSQLite(const std::string& path) {
  // Created here with owner-only permissions; SQLite gives its -wal and -shm files the same.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errs::ErrnoError("open " + path, errno);
  ::close(fd);

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<SQLiteConnection>(raw);
  if (rc != SQLITE_OK) {
    return errs::Error::New("open " + path + ": " +
                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (auto err = conn->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                            "PRAGMA foreign_keys=ON;")) {
    return errs::Error::Wrap("open " + path, err);
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace store
