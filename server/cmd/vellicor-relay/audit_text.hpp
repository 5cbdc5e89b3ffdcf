// What `vellicor-relay audit` prints, and how it reads its -since value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/audit.hpp"

namespace relaycli {

// One line per event: the time in UTC (ISO 8601), the event, the user, the address and the
// details, separated by spaces; an empty field is "-", and every field's control characters are
// escaped, so that a line is always one line.
std::string AuditLines(std::span<const store::AuditEvent> events);

// A duration such as 90s, 30m, 24h or 7d (a whole number and one unit): its seconds, or nothing.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace relaycli
