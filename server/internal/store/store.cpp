#include "store/store.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "auth/signins.hpp"
#include "auth/token.hpp"
#include "auth/totp.hpp"
#include "errs/errno_error.hpp"
#include "logging/peer_text.hpp"
#include "store/migrations.hpp"
#include "store/names.hpp"
#include "store/totp.hpp"

namespace store {
namespace {

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

errs::Error makeDataDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
      return errs::Error::FromCode(ec,
                                   "create " + dir.parent_path().string() + ": " + ec.message());
  }
  // Only the last folder gets mode 0700; missing parents were made above with default permissions.
  // EEXIST counts as success, so reopening works, and an existing folder keeps the mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errs::ErrnoError("create " + dir.string(), errno);
  }
  return {};
}

// An event of the command line: no address.
AuditEvent byCommand(std::string_view event, std::string_view user, std::string details = {}) {
  return {now(), std::string(event), std::string(user), "", std::move(details)};
}

std::string machineDetails(std::string_view machine) {
  return "machine \"" + std::string(machine) + "\"";
}

}  // namespace

errs::Result<Store> Store::Open(const std::filesystem::path& dataDir, Options options) {
  return Open(Location::File(dataDir / kFileName), options);
}

errs::Result<Store> Store::OpenToRead(const std::filesystem::path& dataDir) {
  return OpenToRead(Location::File(dataDir / kFileName));
}

errs::Result<Store> Store::Open(const Location& where, Options options) {
  if (where.engine == Engine::SQLite) {
    std::filesystem::path dir = std::filesystem::path(where.target).parent_path();
    if (!dir.empty()) {
      if (auto err = makeDataDir(dir)) return err;
    }
  }
  auto db = Database::Open(where);
  if (!db) return db.error();
  if (auto err = Migrate(*db)) return err;
  return Store(std::move(*db), options);
}

errs::Result<Store> Store::OpenToRead(const Location& where) {
  std::error_code ec;
  if (where.engine == Engine::SQLite && !std::filesystem::exists(where.target, ec)) {
    return Open(where);
  }
  auto db = Database::Open(where);
  if (!db) return db.error();
  auto version = SchemaVersion(*db);
  if (!version) return version.error();
  if (*version > SchemaSteps()) {
    return errs::Error::New("the database has schema version " + std::to_string(*version) +
                            ", newer than this relay knows (" + std::to_string(SchemaSteps()) +
                            "): use a newer vellicor-relay");
  }
  if (*version < SchemaSteps()) {
    return errs::Error::New("the database has schema version " + std::to_string(*version) +
                            ", older than this relay's (" + std::to_string(SchemaSteps()) +
                            "): run `vellicor-relay serve` or a command that changes it, such "
                            "as `user add`, to migrate it first");
  }
  return Store(std::move(*db), Options{});
}

errs::Error Store::AddUser(std::string_view name, std::string_view password) {
  if (auto err = CheckName("user", name)) return err;
  if (password.empty()) return errs::Error::New("the password cannot be empty");
  // Hashed before the transaction, so that the write lock is held only for the insert.
  auto hash = auth::HashPassword(password, options_.cost);
  if (!hash) return hash.error();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = InsertUser(db_, name, *hash, now())) return err;
  if (auto err = InsertAudit(db_, byCommand(audit::kUserAdded, name))) return err;
  return tx->Commit();
}

errs::Error Store::RemoveUser(std::string_view name) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = DeleteUser(db_, name)) return err;
  if (auto err = InsertAudit(db_, byCommand(audit::kUserRemoved, name))) return err;
  return tx->Commit();
}

errs::Result<std::vector<User>> Store::ListUsers() {
  return SelectUsers(db_);
}

errs::Result<std::string> Store::AddMachine(std::string_view name, std::string_view owner) {
  if (auto err = CheckName("machine", name)) return err;
  auto token = auth::NewToken();
  if (!token) return token.error();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto known = UserExists(db_, owner);
  if (!known) return known.error();
  if (!*known) {
    return errs::Error::New("no user \"" + logging::PeerText(owner) + "\" to own machine \"" +
                            logging::PeerText(name) + "\"");
  }
  if (auto err = InsertMachine(db_, name, owner, auth::TokenDigest(*token), now())) return err;
  if (auto err = InsertAudit(db_, byCommand(audit::kMachineAdded, owner, machineDetails(name)))) {
    return err;
  }
  if (auto err = tx->Commit()) return err;
  return token;
}

errs::Error Store::RemoveMachine(std::string_view name) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto owner = SelectOwner(db_, name);
  if (!owner) return owner.error();
  if (auto err = DeleteMachine(db_, name)) return err;
  auto event = byCommand(audit::kMachineRemoved, owner->value_or(""), machineDetails(name));
  if (auto err = InsertAudit(db_, event)) return err;
  return tx->Commit();
}

errs::Result<std::vector<Machine>> Store::ListMachines() {
  return SelectMachines(db_);
}

errs::Error Store::RecordSeen(std::string_view machine, std::int64_t when) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = UpdateLastSeen(db_, machine, when)) return err;
  return tx->Commit();
}

errs::Error Store::SetPresence(const std::map<std::string, bool>& machines, std::int64_t when) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  // The first failing update returns before Commit, so the batch is not committed in part. An
  // empty map commits nothing but succeeds.
  for (const auto& [name, online] : machines) {
    if (auto err = UpdatePresence(db_, name, online, when)) return err;
  }
  return tx->Commit();
}

errs::Error Store::StillOnline(std::int64_t when) {
  return TouchOnline(db_, when);
}

errs::Error Store::ClearOnline() {
  // The qualifier is needed: inside the class, the plain name finds this member, which takes no
  // arguments, and hides the free function.
  return store::ClearOnline(db_);
}

errs::Result<bool> Store::VerifyPassword(std::string_view user, std::string_view password) {
  // Made before the user is looked up, so the extra hash on the first call is paid whether or not
  // the name exists. A failure here is an error, not a wrong password.
  if (dummyHash_.empty()) {
    auto dummy = auth::HashPassword("no user has this password", options_.cost);
    if (!dummy) return dummy.error();
    dummyHash_ = std::move(*dummy);
  }
  auto hash = SelectPasswordHash(db_, user);
  if (!hash) return hash.error();
  const bool known = hash->has_value();
  bool matches = auth::PasswordMatches(known ? **hash : dummyHash_, password);
  // The match alone is not enough: for an unknown user it was made against the dummy hash, whose
  // password is written above. Testing known only after PasswordMatches keeps the scrypt work in
  // both cases.
  return matches && known;
}

errs::Error Store::SetPassword(std::string_view name, std::string_view password) {
  if (password.empty()) return errs::Error::New("the password cannot be empty");
  auto hash = auth::HashPassword(password, options_.cost);
  if (!hash) return hash.error();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto id = SelectUserId(db_, name);
  if (!id) return id.error();
  if (!*id) return errs::Error::New("no user \"" + logging::PeerText(name) + "\"");
  if (auto changed = UpdatePasswordHash(db_, **id, *hash); !changed) return changed.error();
  if (auto ended = DeleteSignInsOf(db_, **id, {}); !ended) return ended.error();
  if (auto err = InsertAudit(db_, byCommand(audit::kPasswordChanged, name))) return err;
  return tx->Commit();
}

errs::Result<std::vector<std::string>> Store::ChangePassword(std::string_view userId,
                                                             std::string_view password,
                                                             std::string_view keep) {
  if (password.empty()) return errs::Error::New("the password cannot be empty");
  auto hash = auth::HashPassword(password, options_.cost);
  if (!hash) return hash.error();
  return ChangePasswordHash(userId, *hash, keep);
}

errs::Result<std::vector<std::string>> Store::ChangePasswordHash(std::string_view userId,
                                                                 std::string_view passwordHash,
                                                                 std::string_view keep) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto changed = UpdatePasswordHash(db_, userId, passwordHash);
  if (!changed) return changed.error();
  if (!*changed) return errs::Error::New("the user is no more");
  auto ended = DeleteSignInsOf(db_, userId, keep);
  if (!ended) return ended.error();
  if (auto err = tx->Commit()) return err;
  return ended;
}

errs::Result<std::optional<std::string>> Store::BeginSignIn(std::string_view user,
                                                            std::int64_t now) {
  auto cookie = auth::NewToken();
  if (!cookie) return cookie.error();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto id = SelectUserId(db_, user);
  if (!id) return id.error();
  if (!*id) return std::optional<std::string>();
  // Room for the new one among the user's most recent.
  if (auto err = PruneSignInsOf(db_, **id, now, auth::kMaxSignInsPerUser - 1)) return err;
  if (auto err = InsertSignIn(db_, auth::TokenDigest(*cookie), **id, now)) return err;
  if (auto err = tx->Commit()) return err;
  return std::optional<std::string>(std::move(*cookie));
}

errs::Result<std::optional<SignIn>> Store::UseSignIn(std::string_view cookie, std::int64_t now) {
  // A well-formed value has exactly the length of a new one; anything else is not looked up.
  if (cookie.size() != auth::kTokenChars) return std::optional<SignIn>();
  auto found = SelectSignIn(db_, auth::TokenDigest(cookie));
  if (!found) return found.error();
  if (!*found) return found;
  if (auth::SignInExpired((*found)->created, (*found)->lastUsed, now)) {
    if (auto err = DeleteSignIn(db_, (*found)->digest)) return err;
    return std::optional<SignIn>();
  }
  if (auth::SignInNeedsTouch((*found)->lastUsed, now)) {
    if (auto err = TouchSignIn(db_, (*found)->digest, now)) return err;
    (*found)->lastUsed = now;
  }
  return found;
}

errs::Error Store::EndSignIn(std::string_view digest) {
  return DeleteSignIn(db_, digest);
}

errs::Result<std::vector<std::string>> Store::EndSignInsOf(std::string_view userId,
                                                           std::string_view keep) {
  return DeleteSignInsOf(db_, userId, keep);
}

errs::Error Store::SignOutUser(std::string_view name) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto id = SelectUserId(db_, name);
  if (!id) return id.error();
  if (!*id) return errs::Error::New("no user \"" + logging::PeerText(name) + "\"");
  if (auto ended = DeleteSignInsOf(db_, **id, {}); !ended) return ended.error();
  if (auto err = InsertAudit(db_, byCommand(audit::kSignOut, name, "everywhere"))) return err;
  return tx->Commit();
}

errs::Result<std::vector<std::string>> Store::EndedSignIns(const std::vector<std::string>& digests,
                                                           std::int64_t now, bool touch) {
  std::optional<Transaction> tx;
  if (touch) {
    auto begun = Transaction::Begin(db_);
    if (!begun) return begun.error();
    tx.emplace(std::move(*begun));
    if (auto err = PruneSignIns(db_, now)) return err;
  }
  std::vector<std::string> ended;
  for (const auto& digest : digests) {
    auto found = SelectSignIn(db_, digest);
    if (!found) return found.error();
    if (!*found || auth::SignInExpired((*found)->created, (*found)->lastUsed, now)) {
      ended.push_back(digest);
    } else if (touch && auth::SignInNeedsTouch((*found)->lastUsed, now)) {
      if (auto err = TouchSignIn(db_, digest, now)) return err;
    }
  }
  if (tx) {
    if (auto err = tx->Commit()) return err;
  }
  return ended;
}

errs::Result<bool> Store::ChangedElsewhere() {
  return db_.connection().ChangedElsewhere();
}

errs::Error Store::Ping() {
  auto stmt = db_.Prepare("SELECT 1");
  if (!stmt) return stmt.error();
  return stmt->Run();
}

errs::Result<std::optional<std::string>> Store::PasswordHash(std::string_view user) {
  return SelectPasswordHash(db_, user);
}

errs::Error Store::ReplacePasswordHash(std::string_view user, std::string_view previous,
                                       std::string_view next) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = ReplacePasswordHashIfUnchanged(db_, user, previous, next)) return err;
  return tx->Commit();
}

errs::Result<std::optional<Machine>> Store::FindMachineByToken(std::string_view token) {
  std::string digest = auth::TokenDigest(token);
  auto found = SelectMachineByDigest(db_, digest);
  if (!found) return found.error();
  // An unknown token yields an empty optional, while a failed query yields an error, so callers
  // can tell a bad token from a database problem.
  if (!*found || !auth::SameDigest((*found)->tokenDigest, digest)) {
    return std::optional<Machine>();
  }
  return std::optional<Machine>(std::move((*found)->machine));
}

errs::Result<std::string> Store::EnableTotp(std::string_view user) {
  auto secret = auth::NewTotpSecret();
  if (!secret) return secret.error();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = UpdateTotpSecret(db_, user, *secret)) return err;
  if (auto err = InsertAudit(db_, byCommand(audit::kTotpOn, user))) return err;
  if (auto err = tx->Commit()) return err;
  return secret;
}

errs::Error Store::DisableTotp(std::string_view user) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = UpdateTotpSecret(db_, user, std::nullopt)) return err;
  if (auto err = InsertAudit(db_, byCommand(audit::kTotpOff, user))) return err;
  return tx->Commit();
}

errs::Result<Store::SecondStep> Store::CheckTotp(std::string_view user,
                                                 const std::optional<std::string>& code,
                                                 std::int64_t when) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  auto state = SelectTotp(db_, user);
  if (!state) return state.error();
  if (!*state) return SecondStep::NotNeeded;
  if (!code) return SecondStep::Missing;
  auto step = auth::MatchTotp((*state)->secret, *code, auth::TotpStep(when));
  OPENSSL_cleanse((*state)->secret.data(), (*state)->secret.size());
  if (!step) return step.error();
  if (!*step) return SecondStep::Wrong;
  auto fresh = UseTotpStep(db_, user, **step);
  if (!fresh) return fresh.error();
  if (!*fresh) return SecondStep::Reused;
  if (auto err = tx->Commit()) return err;
  return SecondStep::Accepted;
}

errs::Error Store::Audit(const std::vector<AuditEvent>& events) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  for (const auto& e : events) {
    if (auto err = InsertAudit(db_, e)) return err;
  }
  return tx->Commit();
}

errs::Result<std::vector<AuditEvent>> Store::ReadAudit(std::int64_t since,
                                                       const std::optional<std::string>& user) {
  return SelectAudit(db_, since, user, kMaxAuditRead);
}

errs::Error Store::PruneAudit(std::int64_t when) {
  return DeleteAuditBefore(db_, when - kAuditKeepSeconds);
}

}  // namespace store
