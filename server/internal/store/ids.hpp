// The stable ids of users and machines: 16 random bytes as 32 lower-case hex digits.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace store {

errs::Result<std::string> NewId();

}  // namespace store
