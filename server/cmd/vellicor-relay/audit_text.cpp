#include "audit_text.hpp"

#include <charconv>
#include <ctime>

#include "logging/peer_text.hpp"

namespace relaycli {
namespace {

std::string field(std::string_view text) {
  return text.empty() ? "-" : logging::PeerText(text);
}

std::string iso8601(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string AuditLines(std::span<const store::AuditEvent> events) {
  std::string out;
  for (const auto& e : events) {
    std::string details = e.details;
    if (e.count > 1) details += (details.empty() ? "" : ", ") + std::to_string(e.count) + " times";
    out += iso8601(e.time) + " " + field(e.event) + " " + field(e.user) + " " + field(e.address) +
           " " + field(details) + "\n";
  }
  return out;
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  text.remove_suffix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // At most about a century: anything longer is a typing mistake, and the product stays small.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 ||
      n > std::int64_t{36500} * 86400 / unit) {
    return std::nullopt;
  }
  return n * unit;
}

}  // namespace relaycli
