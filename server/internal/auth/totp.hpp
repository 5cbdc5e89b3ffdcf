// Time-based one-time codes (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1, 6 digits, 30 s steps,
// one step of drift either way. The secret is 20 random bytes, shown to authenticator apps in
// base32 (RFC 4648). Codes are compared in constant time; a step, once used, is never accepted
// again (the caller keeps the last one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace auth {

inline constexpr std::size_t kTotpSecretBytes = 20;
inline constexpr int kTotpDigits = 6;
inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr std::int64_t kTotpDrift = 1;  // steps accepted before and after the current one

errs::Result<std::string> NewTotpSecret();

// RFC 4648 base32, upper case, without padding (as authenticator apps read it).
std::string Base32Encode(std::string_view bytes);
// The bytes of base32 text (either case, padding optional); nothing for anything else.
std::optional<std::string> Base32Decode(std::string_view text);

// HOTP: the code for one counter value, `digits` long (6 to 8), zero-padded.
errs::Result<std::string> HotpCode(std::string_view key, std::uint64_t counter, int digits);

// The step of a Unix time.
constexpr std::int64_t TotpStep(std::int64_t unixSeconds) {
  return unixSeconds / kTotpStepSeconds;
}

// What a person typed as a code: six ASCII digits, with spaces allowed around and between them
// (apps show "123 456"). The digits, or nothing for anything else.
std::optional<std::string> ParseTotpCode(std::string_view text);

// The step within kTotpDrift of `step` whose code is `code` (the latest, should two match);
// nothing when none does. Every candidate is computed and compared. Whether that step was used
// already is the caller's to check.
errs::Result<std::optional<std::int64_t>> MatchTotp(std::string_view key, std::string_view code,
                                                    std::int64_t step);

}  // namespace auth
