// PostgreSQL behind the store's connection, through libpq on the store's own thread (a blocking
// connection is fine there: the network loop never waits on it). Every call is bounded: the
// connection attempt by connect_timeout, a statement by statement_timeout and lock_timeout, a
// silent server by tcp_user_timeout and keep-alives. A lost connection is made again on the
// next call outside a transaction; calls meanwhile fail as unavailable.
//
// Values are bound as parameters in binary form with their types given (text, bytea, bigint),
// and results come back binary. Sign-ins that end are announced with NOTIFY and watched with
// LISTEN, so every relay on the same database hears of them.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "store/connection.hpp"
#include "store/unavailable.hpp"

namespace store {
namespace {

// The type ids of PostgreSQL's catalogue (pg_type.oid), fixed since its first releases.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kTextOid = 25;
constexpr const char* kChannel = "vellicor_signins";
// Any fixed number: the key of the lock that migrating relays take in turn.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7318842250571736)";

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Connection failures (class 08) and a server shutting down or starting (57P01-57P03).
bool lostState(const char* sqlstate) {
  if (!sqlstate) return false;
  std::string_view s = sqlstate;
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

std::int64_t bigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  // Sign-extend the narrower integer types.
  if (n < 8 && n > 0 && (static_cast<unsigned char>(p[0]) & 0x80))
    v |= ~std::uint64_t{0} << (8 * n);
  return static_cast<std::int64_t>(v);
}

// ?N becomes $N outside quotes; the highest N is the number of parameters.
std::pair<std::string, int> numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  int most = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      int n = 0;
      out += '$';
      while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
        n = n * 10 + (sql[i + 1] - '0');
        out += sql[++i];
      }
      if (n > most) most = n;
      continue;
    }
    out += c;
  }
  return {out, most};
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PgConnection;

class PgStatement final : public StatementImpl {
 public:
  PgStatement(PgConnection& conn, std::string sql, int params)
      : conn_(conn),
        sql_(std::move(sql)),
        values_(static_cast<std::size_t>(params)),
        set_(static_cast<std::size_t>(params), false),
        types_(static_cast<std::size_t>(params), 0) {}

  void BindText(int index, std::string_view text) override { bind(index, text, kTextOid); }
  void BindBlob(int index, std::string_view bytes) override { bind(index, bytes, kByteaOid); }
  void BindInt64(int index, std::int64_t value) override {
    char be[8];
    auto v = static_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i, v >>= 8) be[i] = static_cast<char>(v & 0xff);
    bind(index, std::string_view(be, 8), kInt8Oid);
  }

  errs::Result<bool> Step() override;

  Violation LastViolation() const override { return violation_; }

  std::string Text(int column) const override {
    if (!res_ || PQgetisnull(res_.get(), row_, column)) return {};
    return std::string(PQgetvalue(res_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(res_.get(), row_, column)));
  }
  std::string Blob(int column) const override { return Text(column); }
  std::int64_t Int64(int column) const override {
    if (!res_ || PQgetisnull(res_.get(), row_, column)) return 0;
    Oid type = PQftype(res_.get(), column);
    int n = PQgetlength(res_.get(), row_, column);
    bool integer = type == kInt8Oid || type == kInt4Oid || type == kInt2Oid || type == kBoolOid;
    if (!integer || n < 1 || n > 8) return 0;
    return bigEndian(PQgetvalue(res_.get(), row_, column), n);
  }
  bool IsNull(int column) const override { return !res_ || PQgetisnull(res_.get(), row_, column); }

 private:
  void bind(int index, std::string_view bytes, Oid type) {
    if (index < 1 || static_cast<std::size_t>(index) > values_.size()) return;
    auto i = static_cast<std::size_t>(index - 1);
    values_[i].assign(bytes.data(), bytes.size());
    set_[i] = true;
    types_[i] = type;
  }

  PgConnection& conn_;
  std::string sql_;
  std::vector<std::string> values_;
  std::vector<bool> set_;
  std::vector<Oid> types_;
  ResultPtr res_{nullptr, &PQclear};
  int row_ = 0;
  bool ran_ = false;
  Violation violation_ = Violation::None;
};

class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* conn, std::string shown) : conn_(conn), shown_(std::move(shown)) {}
  ~PgConnection() override { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Engine Kind() const override { return Engine::PostgreSQL; }

  errs::Error Exec(const char* sql) override {
    if (auto err = ensure()) return err;
    ResultPtr res(PQexec(conn_, sql), &PQclear);
    return check(res.get(), "sql");
  }

  errs::Result<std::unique_ptr<StatementImpl>> Prepare(std::string_view sql) override {
    auto [text, params] = numbered(sql);
    return std::unique_ptr<StatementImpl>(std::make_unique<PgStatement>(*this, text, params));
  }

  std::int64_t Changes() const override { return changes_; }

  errs::Error Begin() override {
    if (auto err = Exec("BEGIN")) return err;
    inTransaction_ = true;
    return {};
  }
  errs::Error Commit() override {
    auto err = Exec("COMMIT");
    // A COMMIT that failed for a lost connection has ended the transaction too.
    if (!err || PQstatus(conn_) != CONNECTION_OK) inTransaction_ = false;
    return err;
  }
  void Rollback() override {
    if (PQstatus(conn_) == CONNECTION_OK) {
      ResultPtr res(PQexec(conn_, "ROLLBACK"), &PQclear);
    }
    inTransaction_ = false;
  }
  errs::Error LockSchema() override { return Exec(kSchemaLock); }

  errs::Result<std::size_t> SchemaVersion() override {
    auto exists = single(
        "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
        "tablename = 'vellicor_schema'");
    if (!exists) return exists.error();
    if (*exists == 0) return std::size_t{0};
    auto v = single("SELECT coalesce(max(version), 0) FROM vellicor_schema");
    if (!v) return v.error();
    if (*v < 0) return errs::Error::New("negative schema version");
    return static_cast<std::size_t>(*v);
  }

  errs::Error SetSchemaVersion(std::size_t version) override {
    if (auto err = Exec("CREATE TABLE IF NOT EXISTS vellicor_schema (version BIGINT NOT NULL);"
                        "DELETE FROM vellicor_schema")) {
      return err;
    }
    auto stmt = Prepare("INSERT INTO vellicor_schema (version) VALUES (?1)");
    if (!stmt) return stmt.error();
    (*stmt)->BindInt64(1, static_cast<std::int64_t>(version));
    auto done = (*stmt)->Step();
    if (!done) return done.error();
    return {};
  }

  errs::Result<bool> ChangedElsewhere() override {
    if (auto err = ensure()) return err;
    if (!listening_) {
      if (auto err = Listen()) return err;
      // Whatever was announced while the connection was away went unheard: say it changed.
      return true;
    }
    if (PQconsumeInput(conn_) == 0) return lost("watch for ended sign-ins");
    bool changed = false;
    while (PGnotify* note = PQnotifies(conn_)) {
      if (note->be_pid != PQbackendPID(conn_)) changed = true;
      PQfreemem(note);
    }
    return changed;
  }

  // Announcements are heard from the moment the connection is made (and made again).
  errs::Error Listen() {
    std::string listen = std::string("LISTEN ") + kChannel;
    ResultPtr res(PQexec(conn_, listen.c_str()), &PQclear);
    if (auto err = check(res.get(), "listen")) return err;
    listening_ = true;
    return {};
  }

  errs::Error AnnounceChange() override {
    std::string notify = std::string("NOTIFY ") + kChannel;
    return Exec(notify.c_str());
  }

  // For statements: the connection, made again first when it was lost outside a transaction.
  errs::Error ensure() {
    if (PQstatus(conn_) == CONNECTION_OK && !inTransaction_) {
      // A server that went away while the connection was idle has closed it: read that now
      // rather than fail the next statement.
      PQconsumeInput(conn_);
    }
    if (PQstatus(conn_) == CONNECTION_OK) return {};
    if (inTransaction_) return Unavailable(shown_ + ": the connection was lost in a transaction");
    PQreset(conn_);
    listening_ = false;
    if (PQstatus(conn_) != CONNECTION_OK) return Unavailable(shown_ + ": " + message());
    // Not listening yet: the next ChangedElsewhere listens and says that sign-ins may have
    // ended meanwhile.
    return {};
  }

  // The error of a failed result, or none; rows changed are noted.
  errs::Error check(PGresult* res, std::string_view what, Violation* violation = nullptr) {
    auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      std::string_view tag = PQcmdStatus(res);
      if (tag.starts_with("INSERT") || tag.starts_with("UPDATE") || tag.starts_with("DELETE")) {
        changes_ = std::atoll(PQcmdTuples(res));
      }
      return {};
    }
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(conn_) != CONNECTION_OK || lostState(state)) return lost(what);
    if (violation) {
      std::string_view s = state ? state : "";
      const char* name = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
      std::string_view constraint = name ? name : "";
      if (s == "23505" && constraint.ends_with("_pkey")) {
        *violation = Violation::Duplicate;
      } else if (s == "23503") {
        *violation = Violation::MissingReference;
      } else {
        *violation = Violation::Other;
      }
    }
    std::string text = res ? trimmed(PQresultErrorMessage(res)) : message();
    return errs::Error::New(std::string(what) + ": " + text);
  }

  PGconn* handle() { return conn_; }

 private:
  errs::Error lost(std::string_view what) {
    return Unavailable(shown_ + ": " + std::string(what) + ": " + message());
  }

  std::string message() const {
    std::string m = trimmed(PQerrorMessage(conn_));
    return m.empty() ? "the connection was lost" : m;
  }

  errs::Result<std::int64_t> single(const char* sql) { return SingleInt64(*this, sql); }

  PGconn* conn_;
  std::string shown_;
  bool inTransaction_ = false;
  bool listening_ = false;
  std::int64_t changes_ = 0;
};

errs::Result<bool> PgStatement::Step() {
  if (ran_) {
    if (!res_) return false;
    ++row_;
    return row_ < PQntuples(res_.get());
  }
  ran_ = true;
  if (auto err = conn_.ensure()) return err;
  std::vector<const char*> values(values_.size());
  std::vector<int> lengths(values_.size()), formats(values_.size(), 1);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values[i] = set_[i] ? values_[i].data() : nullptr;
    lengths[i] = static_cast<int>(values_[i].size());
  }
  res_.reset(PQexecParams(conn_.handle(), sql_.c_str(), static_cast<int>(values_.size()),
                          types_.data(), values.data(), lengths.data(), formats.data(), 1));
  if (auto err = conn_.check(res_.get(), "sql", &violation_)) {
    res_.reset();
    return err;
  }
  row_ = 0;
  return PQntuples(res_.get()) > 0;
}

void ignoreNotice(void*, const char*) {}

}  // namespace

errs::Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& url,
                                                       const std::string& shown) {
  // Limits first, so that the URL's own parameters win over them.
  const char* keys[] = {"connect_timeout",
                        "tcp_user_timeout",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "application_name",
                        "options",
                        "client_encoding",
                        "dbname",
                        nullptr};
  const char* values[] = {"5",
                          "10000",
                          "1",
                          "10",
                          "5",
                          "2",
                          "vellicor-relay",
                          "-c statement_timeout=10000 -c lock_timeout=5000 "
                          "-c idle_in_transaction_session_timeout=60000",
                          "UTF8",
                          url.c_str(),
                          nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (!raw) return errs::Error::New("connect to " + shown + ": out of memory");
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  auto conn = std::make_unique<PgConnection>(raw, shown);
  if (PQstatus(raw) != CONNECTION_OK) {
    return Unavailable(shown + ": " + trimmed(PQerrorMessage(raw)));
  }
  if (auto err = conn->Listen()) return err;
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace store
