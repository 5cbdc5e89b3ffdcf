// Password hashes: scrypt through OpenSSL's EVP_KDF with a random 16-byte salt per password,
// written with their parameters as "scrypt$N$r$p$salt$hash" (salt and hash in URL-safe base64),
// so that a later relay can raise the cost without invalidating stored hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace auth {

struct ScryptCost {
  std::uint64_t n;  // CPU and memory cost, a power of two; memory is 128 * r * n bytes
  std::uint32_t r;  // block size
  std::uint32_t p;  // parallelism
};

// 128 MiB and a few hundred milliseconds of CPU per hash: each guess costs an attacker that much.
// The relay checks passwords on a small pool of threads, so the pool's size bounds the memory.
// Hashes made with a lower cost (N=16384 before) still match and are rehashed at the user's next
// successful sign-in.
inline constexpr ScryptCost kDefaultCost{131072, 8, 1};

// The encoded hash of password with a fresh salt.
errs::Result<std::string> HashPassword(std::string_view password, ScryptCost cost = kDefaultCost);

// Whether password hashes to encoded, compared in constant time. A malformed encoding, or one
// whose parameters are out of the accepted bounds, never matches.
bool PasswordMatches(std::string_view encoded, std::string_view password);

// Whether encoded is well formed and was made with a lower cost than `cost` (a larger N, r or p
// asked for), so that it should be rehashed once the password is known.
bool HashCostsLess(std::string_view encoded, ScryptCost cost = kDefaultCost);

// The same scrypt work as checking a password of that cost, for a user that does not exist, so
// that the answer's timing does not tell whether a user exists.
void SpendPasswordCheck(std::string_view password, ScryptCost cost = kDefaultCost);

}  // namespace auth
