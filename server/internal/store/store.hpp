// The relay's accounts: users with their passwords, machines with their tokens, kept in
// relay.db in the data folder. Synchronous and blocking; the server runs it on an executor of its
// own. No global state: each Store owns its connection.
//
// Secrets never leave this layer in the clear: a password is kept only as its scrypt hash, a
// token only as its SHA-256, and neither appears in an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password.hpp"
#include "errs/errs.hpp"
#include "store/database.hpp"
#include "store/machines.hpp"
#include "store/users.hpp"

namespace store {

struct Options {
  auth::ScryptCost cost = auth::kDefaultCost;  // for new hashes and the unknown-user check
};

class Store {
 public:
  // The database's file name in the data folder.
  static constexpr std::string_view kFileName = "relay.db";

  // Opens the database in dataDir, creating the folder (mode 0700, parents as usual) and the file
  // (mode 0600) on first use, and migrates it to this relay's schema.
  static errs::Result<Store> Open(const std::filesystem::path& dataDir, Options options = {});

  errs::Error AddUser(std::string_view name, std::string_view password);
  errs::Error RemoveUser(std::string_view name);
  errs::Result<std::vector<User>> ListUsers();

  // The new machine's token, shown once: only its SHA-256 is kept.
  errs::Result<std::string> AddMachine(std::string_view name, std::string_view owner);
  errs::Error RemoveMachine(std::string_view name);
  errs::Result<std::vector<Machine>> ListMachines();
  errs::Error RecordSeen(std::string_view machine, std::int64_t when);

  // The serving relay's record of which bridges are connected: machines go online or offline
  // (by name -> online, in one transaction; a machine removed meanwhile is no error), every
  // online machine is seen again (every minute while it stays), and all go offline when a relay
  // starts.
  errs::Error SetPresence(const std::map<std::string, bool>& machines, std::int64_t when);
  errs::Error StillOnline(std::int64_t when);
  errs::Error ClearOnline();

  // How long after its last record an "online" machine still counts as online, for readers of
  // the record other than the serving relay (a relay killed outright cannot clear it).
  static constexpr std::int64_t kOnlineFreshSeconds = 180;
  static bool SeenOnline(const Machine& m, std::int64_t now) {
    return m.online && m.lastSeen && now - *m.lastSeen <= kOnlineFreshSeconds;
  }

  // Whether the user exists and the password is theirs. An unknown user costs the same scrypt
  // work as a known one (a hash of nothing in particular is checked), so timing tells neither.
  errs::Result<bool> VerifyPassword(std::string_view user, std::string_view password);

  // The user's stored password hash, or nothing for an unknown user: one quick look-up, so that
  // the relay checks the password itself on threads of its own.
  errs::Result<std::optional<std::string>> PasswordHash(std::string_view user);
  // Stores a rehash of the user's password in place of `previous`; nothing changes (and it is no
  // error) when the stored hash is no longer `previous`, as after a change of password meanwhile.
  errs::Error ReplacePasswordHash(std::string_view user, std::string_view previous,
                                  std::string_view next);

  // The machine holding this token, found by the token's SHA-256 and confirmed with a
  // constant-time comparison of the digests.
  errs::Result<std::optional<Machine>> FindMachineByToken(std::string_view token);

  Database& database() { return db_; }

 private:
  Store(Database db, Options options) : db_(std::move(db)), options_(options) {}

  Database db_;
  Options options_;
  std::string dummyHash_;  // made on the first password check; empty until then
};

}  // namespace store
