// The command line's console texts.
#include "texts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "config/config.hpp"

namespace cli {

// Builds the console texts as strings and prints none of them; the callers pass them to the
// logging functions. The version and the dashboard address come from the constants in config,
// while BannerText also takes the server and session names as arguments. Every text ends in a line
// feed, so callers add none.
std::string VersionText() {
  return "vellicor bridge v" + std::string(config::Version) + "\n";
}

std::string UsageText() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> commands{{
      {"vellicor connect <token>", "Connect to server with machine token"},
      {"vellicor install-service <token>", "Install as systemd service"},
      {"vellicor uninstall-service", "Remove the systemd service"},
      {"vellicor --version", "Show version"},
  }};
  std::size_t width = 0;
  for (const auto& [command, _] : commands) width = std::max(width, command.size());

  std::string out = "vellicor - Bridge for Tamberlo\n\nUsage:\n";
  for (const auto& [command, description] : commands) {
    // Four spaces after the longest command; shorter ones are padded to the same column.
    out += "  ";
    out += command;
    // The longest command has 32 characters and gets 4 spaces; "vellicor --version" has 18 and
    // gets 18. As width is the maximum, the unsigned subtraction cannot wrap.
    out.append(width + 4 - command.size(), ' ');
    out += description;
    out += '\n';
  }
  out += "\nInstead of <token>, -token-file PATH reads it from a file only you can read.\n";
  out += "\nGet your token at ";
  out += config::DashboardURL;
  out += '\n';
  return out;
}

std::string ConnectUsageText() {
  return "Usage: vellicor connect <token>\n";
}

std::string InstallUsageText() {
  return "Usage: vellicor [-server URL] install-service <token>\n"
         "       vellicor [-server URL] -token-file PATH install-service\n";
}

std::string BannerText(std::string_view serverURL, std::span<const std::string> sessionNames) {
  std::string out = "Tamberlo Bridge v" + std::string(config::Version) + "\n";
  out += std::string(20, '=') + "\n";
  out += "Server: " + std::string(serverURL) + "\n";
  // An empty list gives "Sessions: 0" and no bullets. runConnect also passes an empty list when
  // listing the sessions fails.
  out += "Sessions: " + std::to_string(sessionNames.size()) + "\n";
  for (const std::string& name : sessionNames) {
    out += "  \u2022 " + name + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace cli
