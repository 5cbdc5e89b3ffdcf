// The names of users and machines. A name is 1 to 64 bytes of UTF-8 without control characters
// (C0, DEL, C1) or '/', does not start with '-', and neither starts nor ends with a space: it can
// be typed on a command line, shown on a page and logged on one line without surprises.
#pragma once

#include <cstddef>
#include <string_view>

#include "errs/errs.hpp"

namespace store {

inline constexpr std::size_t kMaxNameBytes = 64;

// Empty when name is acceptable; otherwise why not, for a "user" or "machine" name (`what`). The
// name itself is never echoed back, so a control character in it cannot reach a terminal.
errs::Error CheckName(std::string_view what, std::string_view name);

}  // namespace store
