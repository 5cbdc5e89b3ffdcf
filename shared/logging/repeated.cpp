#include "logging/repeated.hpp"

#include <string>

#include "logging/logging.hpp"

namespace logging {

void RepeatedFailure::Failed(std::string_view text, Clock::time_point now) {
  if (lastLine_ && now - *lastLine_ < period_) {
    ++unlogged_;
    return;
  }
  std::string line(text);
  if (unlogged_ > 0) {
    line += " (and " + std::to_string(unlogged_) + " more time" + (unlogged_ == 1 ? "" : "s") +
            " since the last line)";
  }
  Log(line);
  lastLine_ = now;
  unlogged_ = 0;
}

void RepeatedFailure::Succeeded(std::string_view what) {
  if (!lastLine_) return;
  std::string line(what);
  line += " works again";
  if (unlogged_ > 0) {
    line += " (after " + std::to_string(unlogged_) + " more failure" + (unlogged_ == 1 ? "" : "s") +
            " not logged)";
  }
  Log(line);
  lastLine_.reset();
  unlogged_ = 0;
}

}  // namespace logging
