// Reading the machine token from a file that only its owner can read.
#pragma once

#include <cstddef>
#include <string>

#include "errs/errs.hpp"

namespace config {

// The longest first line a token file may have, in bytes.
inline constexpr std::size_t MaxTokenLine = 4096;

// The token on the first line of the file at `path`, without surrounding white space. Like ssh
// with its private keys, the file must be a regular file owned by the effective user with no
// permission for group or others; anything else, an empty token, and a first line longer than
// MaxTokenLine are errors whose one-line text starts with the path.
errs::Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace config
