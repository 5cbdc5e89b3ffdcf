// Durations as the bridge writes them in log lines.
#pragma once

#include <chrono>
#include <string>

namespace relay {

// A duration as hours, minutes and seconds with a decimal fraction, leading zero units left out:
// "1m0.5s", "1m10.000213s", "45s", "1h0m0s"; under a second in ms, µs or ns ("300ms").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace relay
