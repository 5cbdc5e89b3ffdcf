// The relay's accounts: users with their passwords, machines with their tokens, kept in
// relay.db in the data folder or in PostgreSQL (see location.hpp). Synchronous and blocking; the
// server runs it on an executor of its own. No global state: each Store owns its connection.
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
#include "store/audit.hpp"
#include "store/database.hpp"
#include "store/location.hpp"
#include "store/machines.hpp"
#include "store/signins.hpp"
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
  // Opens it for commands that only read: nothing is migrated, so no write lock is taken. A
  // database at an older schema version is refused with a word on how to migrate it, a newer
  // one as Open refuses it; a missing one is made as Open makes it.
  static errs::Result<Store> OpenToRead(const std::filesystem::path& dataDir);
  // The same for a location: a SQLite file (its folder made as above when missing) or a
  // PostgreSQL database.
  static errs::Result<Store> Open(const Location& where, Options options = {});
  static errs::Result<Store> OpenToRead(const Location& where);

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

  // The password of a user, by name (the command line): fails with `no user "NAME"`. Every
  // sign-in of the user ends.
  errs::Error SetPassword(std::string_view name, std::string_view password);
  // The password of a user, by id (a signed-in page, whose own sign-in `keep` stays): the digests
  // of the sign-ins that ended. Fails when the user is no more.
  errs::Result<std::vector<std::string>> ChangePassword(std::string_view userId,
                                                        std::string_view password,
                                                        std::string_view keep);
  // The same with the new password already hashed (by the serving relay, on threads of its own).
  errs::Result<std::vector<std::string>> ChangePasswordHash(std::string_view userId,
                                                            std::string_view passwordHash,
                                                            std::string_view keep);

  // ---- sign-ins: times are Unix seconds from the caller's clock ----
  // A new sign-in for the user: the cookie's value, shown only here (only its SHA-256 is kept).
  // The user's expired sign-ins go, and the least recently used beyond kMaxSignInsPerUser.
  // Nothing for an unknown user.
  errs::Result<std::optional<std::string>> BeginSignIn(std::string_view user, std::int64_t now);
  // The live sign-in with this cookie value, its last use moved on (written at most once a
  // minute); nothing for a value that is unknown, signed out or expired.
  errs::Result<std::optional<SignIn>> UseSignIn(std::string_view cookie, std::int64_t now);
  errs::Error EndSignIn(std::string_view digest);
  // Ends every sign-in of the user with this id but `keep` (a digest, or none): their digests.
  errs::Result<std::vector<std::string>> EndSignInsOf(std::string_view userId,
                                                      std::string_view keep = {});
  // The same by name, for the command line: fails with `no user "NAME"`.
  errs::Error SignOutUser(std::string_view name);
  // Of these digests, those whose sign-in has ended (signed out, its user removed, expired). With
  // `touch` the live ones count as used now, and expired sign-ins are deleted.
  errs::Result<std::vector<std::string>> EndedSignIns(const std::vector<std::string>& digests,
                                                      std::int64_t now, bool touch);
  // Whether another connection (a command line) has changed the database since the last call.
  errs::Result<bool> ChangedElsewhere();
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

  // The second factor. EnableTotp makes a new secret (replacing the one before) and returns its
  // bytes, to be shown once; from then on the user signs in with a password and a code.
  errs::Result<std::string> EnableTotp(std::string_view user);
  errs::Error DisableTotp(std::string_view user);

  // The second step of a sign-in whose password was right, at Unix time `now`: whether the user
  // needs a code, and what the code given (six digits, if any) was. An accepted code's step is
  // recorded, so that neither it nor an earlier one is accepted again.
  enum class SecondStep { NotNeeded, Accepted, Missing, Wrong, Reused };
  errs::Result<SecondStep> CheckTotp(std::string_view user, const std::optional<std::string>& code,
                                     std::int64_t now);

  // The audit trail: events written in one transaction; read from `since` (Unix seconds), of one
  // user if given, oldest first; rows older than kAuditKeepSeconds before `now` deleted. The
  // commands that change users and machines write their own events.
  static constexpr std::size_t kMaxAuditRead = 1'000'000;
  errs::Error Audit(const std::vector<AuditEvent>& events);
  errs::Result<std::vector<AuditEvent>> ReadAudit(std::int64_t since,
                                                  const std::optional<std::string>& user);
  errs::Error PruneAudit(std::int64_t now);

  // Whether the database answers a trivial query (for readiness checks).
  errs::Error Ping();

  Database& database() { return db_; }

 private:
  Store(Database db, Options options) : db_(std::move(db)), options_(options) {}

  Database db_;
  Options options_;
  std::string dummyHash_;  // made on the first password check; empty until then
};

}  // namespace store
