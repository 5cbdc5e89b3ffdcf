// Who is signed in: each sign-in is a random cookie value, kept only as its SHA-256, with the user
// it belongs to. A sign-in ends when it is signed out, when it has not been used for a day, or
// when too many are open and it is the least recently used.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errs/errs.hpp"

namespace auth {

class SignIns {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignIns(std::chrono::seconds idle = std::chrono::hours(24), std::size_t max = 100'000)
      : idle_(idle), max_(max) {}

  // A new sign-in for user: the cookie's value, shown only here.
  errs::Result<std::string> Begin(std::string user, Clock::time_point now);

  // The user of a live sign-in, whose idle time starts again; nothing for a value that is unknown,
  // signed out or expired.
  std::optional<std::string> Use(std::string_view cookie, Clock::time_point now);

  void End(std::string_view cookie);

  // Ends every sign-in of a user who no longer exists.
  void EndUser(std::string_view user);

  std::size_t Size() const noexcept { return live_.size(); }

 private:
  struct Live {
    std::string user;
    Clock::time_point lastUsed;
  };
  void sweep(Clock::time_point now);

  std::chrono::seconds idle_;
  std::size_t max_;
  std::unordered_map<std::string, Live> live_;  // by the SHA-256 of the cookie's value
  Clock::time_point lastSweep_{};
};

}  // namespace auth
