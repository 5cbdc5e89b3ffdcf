// The users table. Each call is one statement; callers that need more hold a Transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

struct User {
  std::string name;
  std::int64_t created = 0;  // Unix seconds
  std::size_t machines = 0;  // how many machines the user owns
};

// Fails with `user "NAME" already exists` for a taken name.
errs::Error InsertUser(Database& db, std::string_view name, std::string_view passwordHash,
                       std::int64_t now);

// Fails with `no user "NAME"`, or with the machines still owned.
errs::Error DeleteUser(Database& db, std::string_view name);

errs::Result<std::vector<User>> SelectUsers(Database& db);

// The stored password hash, or nothing for an unknown user.
errs::Result<std::optional<std::string>> SelectPasswordHash(Database& db, std::string_view name);

// Sets the hash where it is still `previous` (no change otherwise).
errs::Error ReplacePasswordHashIfUnchanged(Database& db, std::string_view name,
                                           std::string_view previous, std::string_view next);

errs::Result<bool> UserExists(Database& db, std::string_view name);

// The user's stable id (32 hex digits), or nothing for an unknown user.
errs::Result<std::optional<std::string>> SelectUserId(Database& db, std::string_view name);

// Replaces the password hash of the user with this id; false when there is no such user.
errs::Result<bool> UpdatePasswordHash(Database& db, std::string_view userId,
                                      std::string_view passwordHash);

}  // namespace store
