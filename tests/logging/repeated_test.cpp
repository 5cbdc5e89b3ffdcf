// A failure repeated every second is logged once, then with its count once a minute; a success
// after it says so, and the next failure is logged at once again.
#include "logging/repeated.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RepeatedFailure, FirstThenACountOnceAMinuteThenRecovery) {
  std::vector<std::string> lines;
  logging::SetLogSink(
      [&](std::string_view line) { lines.emplace_back(line.substr(logging::Timestamp().size())); });
  logging::RepeatedFailure failure;
  const auto start = logging::RepeatedFailure::Clock::time_point() + 1h;
  for (int s = 0; s < 125; ++s) failure.Failed("Cannot write: disk full", start + s * 1s);
  failure.Succeeded("Writing");
  failure.Succeeded("Writing");  // nothing more to say
  failure.Failed("Cannot write: disk full", start + 126s);
  logging::SetLogSink({});

  const std::vector<std::string> want{
      "Cannot write: disk full",
      "Cannot write: disk full (and 59 more times since the last line)",
      "Cannot write: disk full (and 59 more times since the last line)",
      "Writing works again (after 4 more failures not logged)",
      "Cannot write: disk full",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
