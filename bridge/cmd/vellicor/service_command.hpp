// The install-service and uninstall-service commands: files, unit and systemctl, with what they
// did reported to the user.
#pragma once

#include <string>

namespace cli {

// Writes the token and the user unit that runs this very program against `serverURL`, then
// enables and (re)starts the service. Returns the exit status: 0 when the service runs, 1 when
// something failed (the files written so far stay, and the way to start by hand is printed).
int InstallService(const std::string& serverURL, const std::string& token);

// Stops and disables the service and removes its unit and the token. Returns the exit status.
int UninstallService();

}  // namespace cli
