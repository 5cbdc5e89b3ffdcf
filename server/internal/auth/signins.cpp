/*
 * Keeps the live sign-ins in one table keyed by the digest of the cookie, so each lookup hashes
 * the presented value first. Use enforces the idle limit itself and renews the time, while the
 * sweep that Begin starts clears entries that nobody comes back for.
 */
#include "auth/signins.hpp"

#include <algorithm>

#include "auth/token.hpp"

namespace auth {

errs::Result<std::string> SignIns::Begin(std::string user, Clock::time_point now) {
  sweep(now);
  if (live_.size() >= max_) {
    auto oldest = std::min_element(live_.begin(), live_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    live_.erase(oldest);
  }
  auto value = NewToken();
  if (!value) return value.error();
  live_[TokenDigest(*value)] = Live{std::move(user), now};
  return value;
}

std::optional<std::string> SignIns::Use(std::string_view cookie, Clock::time_point now) {
  // A well-formed value has exactly the length of a new one; anything else is not looked up.
  if (cookie.size() != kTokenChars) return std::nullopt;
  auto it = live_.find(TokenDigest(cookie));
  if (it == live_.end()) return std::nullopt;
  if (now - it->second.lastUsed > idle_) {
    live_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second.user;
}

void SignIns::End(std::string_view cookie) {
  if (cookie.size() == kTokenChars) live_.erase(TokenDigest(cookie));
}

void SignIns::EndUser(std::string_view user) {
  std::erase_if(live_, [&](const auto& entry) { return entry.second.user == user; });
}

void SignIns::sweep(Clock::time_point now) {
  // Walking the whole table on each sign-in would be wasteful, so it happens at most once a
  // minute; an expired entry that is still there is refused by Use.
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  std::erase_if(live_, [&](const auto& entry) { return now - entry.second.lastUsed > idle_; });
}

}  // namespace auth
