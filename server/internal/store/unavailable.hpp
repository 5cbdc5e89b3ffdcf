// The error of a store that cannot be reached (PostgreSQL down or unreachable), which the relay
// answers with 503 and a reason of its own, apart from the store's other failures.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace store {

inline constexpr const char* kUnavailableReason = "the relay's store is unavailable";

// "the relay's store is unavailable: detail".
errs::Error Unavailable(const std::string& detail);
bool IsUnavailable(const errs::Error& err);

}  // namespace store
