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

// 16 MiB and about 90 ms of CPU per hash on this project's 2-core test machine (N=32768 took
// about 175 ms there): a sign-in stays quick while each guess costs an attacker the same.
inline constexpr ScryptCost kDefaultCost{16384, 8, 1};

// The encoded hash of password with a fresh salt.
errs::Result<std::string> HashPassword(std::string_view password, ScryptCost cost = kDefaultCost);

// Whether password hashes to encoded, compared in constant time. A malformed encoding, or one
// whose parameters are out of the accepted bounds, never matches.
bool PasswordMatches(std::string_view encoded, std::string_view password);

}  // namespace auth
