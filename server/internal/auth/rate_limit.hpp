// Rate limits by key (an address, a user name): each key has a bucket of `burst` tries that
// refills at one per `refill`. Only failures take from it, so a correct sign-in or a known token
// is never slowed, while guessing is. The table is bounded: when it is full, the fullest buckets
// (the keys that failed least) are forgotten first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(double burst, Clock::duration refill, std::size_t maxKeys = 65'536)
      : burst_(burst), refill_(refill), maxKeys_(maxKeys) {}

  // Whether the key may try now (its bucket holds at least one try).
  bool Allows(std::string_view key, Clock::time_point now);

  // Takes one try from the key's bucket.
  void Failed(std::string_view key, Clock::time_point now);

  // How long until the key may try again; zero when it may now.
  Clock::duration RetryAfter(std::string_view key, Clock::time_point now);

  std::size_t Keys() const noexcept { return buckets_.size(); }

 private:
  struct Bucket {
    double tries;
    Clock::time_point at;
  };
  double level(const Bucket& b, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);

  double burst_;
  Clock::duration refill_;
  std::size_t maxKeys_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace auth
