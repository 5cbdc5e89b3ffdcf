// The bridge's configuration, filled once at start-up from the command line and read-only after.
#pragma once

#include <string>
#include <string_view>

namespace config {

// The bridge's version, shown in the version text and the banner and sent in the hello.
inline constexpr std::string_view Version = "0.5.1";

// The relay endpoint used when -server is not given.
inline constexpr std::string_view DefaultServerURL = "wss://relay.tamberlo.com";

// The page where users get their machine token.
inline constexpr std::string_view DashboardURL = "https://tamberlo.com/dashboard.html";

struct Config {
  std::string ServerURL;  // the relay's URL as written in -server
  std::string Token;      // the machine token given to connect
};

}  // namespace config
