// When a sign-in ends. A sign-in is a random cookie value (a token), kept only as its SHA-256,
// for one user; it ends when it is signed out, when its user is removed or changes the password,
// after a day without use, and 30 days after it began however much it is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace auth {

inline constexpr std::int64_t kSignInIdleSeconds = 24 * 60 * 60;
inline constexpr std::int64_t kSignInLifetimeSeconds = 30 * 24 * 60 * 60;
// A sign-in's last use is written at most this often, not on every request.
inline constexpr std::int64_t kSignInTouchSeconds = 60;
// A user's sign-ins beyond this many end, the least recently used first.
inline constexpr std::size_t kMaxSignInsPerUser = 100;

// Whether a sign-in that began at `created` and was last used at `lastUsed` (Unix seconds) has
// ended by `now`.
constexpr bool SignInExpired(std::int64_t created, std::int64_t lastUsed, std::int64_t now) {
  return now - lastUsed > kSignInIdleSeconds || now - created > kSignInLifetimeSeconds;
}

// Whether the last use is old enough to be written again.
constexpr bool SignInNeedsTouch(std::int64_t lastUsed, std::int64_t now) {
  return now - lastUsed >= kSignInTouchSeconds;
}

}  // namespace auth
