// Machine tokens: 32 random bytes from the operating system's generator, written as 43 characters
// of URL-safe base64. Only their SHA-256 is ever stored.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace auth {

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenChars = 43;
inline constexpr std::size_t kTokenDigestBytes = 32;

errs::Result<std::string> NewToken();

// SHA-256 of the token's text: kTokenDigestBytes raw bytes.
std::string TokenDigest(std::string_view token);

// Whether two digests are equal, in time that does not depend on where they differ.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace auth
