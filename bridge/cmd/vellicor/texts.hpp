// Every text the command line prints, built without printing anything.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// "vellicor bridge v0.5.1\n"
std::string VersionText();

// The command overview with aligned descriptions and where to get a token, ending in a line feed.
std::string UsageText();

// "Usage: vellicor connect <token>\n"
std::string ConnectUsageText();

// The usage lines of install-service, printed when it has no token.
std::string InstallUsageText();

// The start-up banner: version, a rule, the server as entered, the count and one bullet line per
// bare session name, then an empty line.
std::string BannerText(std::string_view serverURL, std::span<const std::string> sessionNames);

}  // namespace cli
