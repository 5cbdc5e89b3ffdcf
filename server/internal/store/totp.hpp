// The users' second factor in the users table: the TOTP secret (kept as it is, since codes are
// computed from it) and the last step a code was accepted for. Each call is one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

struct TotpState {
  std::string secret;                    // raw bytes
  std::optional<std::int64_t> lastStep;  // none until a code is accepted
};

// Sets (or, with nothing, clears) the user's secret; the last step is forgotten either way.
// Fails with `no user "NAME"`.
errs::Error UpdateTotpSecret(Database& db, std::string_view name,
                             const std::optional<std::string>& secret);

// The user's second factor; nothing for a user without one (or no such user).
errs::Result<std::optional<TotpState>> SelectTotp(Database& db, std::string_view name);

// Records that a code for `step` was accepted, unless one for that step or a later one already
// was (by another relay meanwhile, say): whether it was recorded.
errs::Result<bool> UseTotpStep(Database& db, std::string_view name, std::int64_t step);

}  // namespace store
