// The signins table: each sign-in by the SHA-256 of its cookie's value, for a user's id. Each
// call is one statement or a few; callers that need more hold a Transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

struct SignIn {
  std::string digest;  // SHA-256 of the cookie's value, 32 raw bytes
  std::string userId;
  std::string user;  // the user's name
  std::int64_t created = 0;
  std::int64_t lastUsed = 0;
};

errs::Error InsertSignIn(Database& db, std::string_view digest, std::string_view userId,
                         std::int64_t now);

// The sign-in with this digest and its user, or nothing.
errs::Result<std::optional<SignIn>> SelectSignIn(Database& db, std::string_view digest);

errs::Error TouchSignIn(Database& db, std::string_view digest, std::int64_t now);

errs::Error DeleteSignIn(Database& db, std::string_view digest);

// Deletes the user's sign-ins but the one with digest `keep` (none when empty): their digests.
errs::Result<std::vector<std::string>> DeleteSignInsOf(Database& db, std::string_view userId,
                                                       std::string_view keep);

// Deletes the user's sign-ins that have expired by `now`, and the least recently used beyond
// `keepAtMost`.
errs::Error PruneSignInsOf(Database& db, std::string_view userId, std::int64_t now,
                           std::size_t keepAtMost);

// Deletes every sign-in that has expired by `now`.
errs::Error PruneSignIns(Database& db, std::int64_t now);

}  // namespace store
