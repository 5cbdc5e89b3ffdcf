/*
 * Limits tries per key without a timer: a bucket stores its level as of the last failure, and
 * level() works out on demand what has flowed back since. Allows and RetryAfter only read, so the
 * caller must report each failure through Failed for the limit to take hold.
 */
#include "auth/rate_limit.hpp"

#include <algorithm>

namespace auth {

// With a burst of 5 and a refill of 10 s, a bucket left at 2 holds 3.5 after 15 s. A time before
// b.at adds nothing.
double RateLimit::level(const Bucket& b, Clock::time_point now) const {
  double refilled = std::chrono::duration<double>(now - b.at) / refill_;
  return std::min(burst_, b.tries + std::max(0.0, refilled));
}

bool RateLimit::Allows(std::string_view key, Clock::time_point now) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return true;
  return level(it->second, now) >= 1.0;
}

void RateLimit::Failed(std::string_view key, Clock::time_point now) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) makeRoom(now);
    it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  }
  it->second.tries = std::max(0.0, level(it->second, now) - 1.0);
  it->second.at = now;
}

RateLimit::Clock::duration RateLimit::RetryAfter(std::string_view key, Clock::time_point now) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return {};
  double missing = 1.0 - level(it->second, now);
  if (missing <= 0) return {};
  // The cast rounds down, so one more tick keeps the wait from ending just short of a whole try.
  return std::chrono::duration_cast<Clock::duration>(refill_ * missing) + Clock::duration(1);
}

void RateLimit::makeRoom(Clock::time_point now) {
  // Full buckets carry no information: drop them; if none is full, drop the fullest.
  std::erase_if(buckets_, [&](const auto& e) { return level(e.second, now) >= burst_; });
  if (buckets_.size() < maxKeys_) return;
  auto fullest = std::max_element(
      buckets_.begin(), buckets_.end(),
      [&](const auto& a, const auto& b) { return level(a.second, now) < level(b.second, now); });
  buckets_.erase(fullest);
}

}  // namespace auth
