// A log line for a failure that may repeat many times a minute (a full disk, a database that does
// not answer): the first is logged, later ones only counted, and the count is logged with the
// next failure once a minute has passed; the first success after logged failures says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace logging {

class RepeatedFailure {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatedFailure(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  // text is the whole line for this failure.
  void Failed(std::string_view text, Clock::time_point now = Clock::now());
  // what names the thing that works again, e.g. "Recording which machines are online".
  void Succeeded(std::string_view what);

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> lastLine_;  // set while failing
  std::size_t unlogged_ = 0;                   // failures since the last line
};

}  // namespace logging
