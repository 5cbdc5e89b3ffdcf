#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "auth/token.hpp"
#include "errs/errno_error.hpp"
#include "logging/peer_text.hpp"
#include "store/migrations.hpp"
#include "store/names.hpp"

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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errs::ErrnoError("create " + dir.string(), errno);
  }
  return {};
}

}  // namespace

errs::Result<Store> Store::Open(const std::filesystem::path& dataDir, Options options) {
  if (auto err = makeDataDir(dataDir)) return err;
  auto db = Database::Open((dataDir / kFileName).string());
  if (!db) return db.error();
  if (auto err = Migrate(*db)) return err;
  return Store(std::move(*db), options);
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
  return tx->Commit();
}

errs::Error Store::RemoveUser(std::string_view name) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = DeleteUser(db_, name)) return err;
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
  if (auto err = tx->Commit()) return err;
  return token;
}

errs::Error Store::RemoveMachine(std::string_view name) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = DeleteMachine(db_, name)) return err;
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
  for (const auto& [name, online] : machines) {
    if (auto err = UpdatePresence(db_, name, online, when)) return err;
  }
  return tx->Commit();
}

errs::Error Store::StillOnline(std::int64_t when) {
  return TouchOnline(db_, when);
}

errs::Error Store::ClearOnline() {
  return store::ClearOnline(db_);
}

errs::Result<bool> Store::VerifyPassword(std::string_view user, std::string_view password) {
  if (dummyHash_.empty()) {
    auto dummy = auth::HashPassword("no user has this password", options_.cost);
    if (!dummy) return dummy.error();
    dummyHash_ = std::move(*dummy);
  }
  auto hash = SelectPasswordHash(db_, user);
  if (!hash) return hash.error();
  const bool known = hash->has_value();
  bool matches = auth::PasswordMatches(known ? **hash : dummyHash_, password);
  return matches && known;
}

errs::Result<std::optional<std::string>> Store::PasswordHash(std::string_view user) {
  return SelectPasswordHash(db_, user);
}

errs::Error Store::ReplacePasswordHash(std::string_view user, std::string_view previous,
                                       std::string_view next) {
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.error();
  if (auto err = UpdatePasswordHash(db_, user, previous, next)) return err;
  return tx->Commit();
}

errs::Result<std::optional<Machine>> Store::FindMachineByToken(std::string_view token) {
  std::string digest = auth::TokenDigest(token);
  auto found = SelectMachineByDigest(db_, digest);
  if (!found) return found.error();
  if (!*found || !auth::SameDigest((*found)->tokenDigest, digest)) {
    return std::optional<Machine>();
  }
  return std::optional<Machine>(std::move((*found)->machine));
}

}  // namespace store
