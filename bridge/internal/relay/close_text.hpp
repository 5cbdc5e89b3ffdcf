// Texts of the WebSocket layer's failures as the bridge reports them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace relay {

// "websocket: close 1000 (normal): reason"; the name is left out for unnamed codes, and the
// reason with its ": " when the relay gave none.
std::string CloseErrorText(int code, std::string_view reason);

// A duration as hours, minutes and seconds with a decimal fraction, leading zero units left out:
// "1m0.5s", "1m10.000213s", "45s", "1h0m0s"; under a second in ms, µs or ns ("300ms").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace relay
