// The session names of the soak and the keystrokes it types into them.
#pragma once

#include <string>

namespace soak {

// The bare name of session i: "soak-00", "soak-01", ...
std::string SessionName(int i);

// Runs `command` at the shell prompt.
std::string CommandKeys(const std::string& command);

// Ctrl-C: the shell stops the running loop and shows its prompt again.
inline constexpr char InterruptKeys[] = "\x03";

// Makes the shell of session `name` print Marker(name) on a line of its own. The marker is
// assembled by printf, so it never appears in the terminal's echo of the typed line: seeing it
// in the output proves the shell ran the command.
std::string MarkKeys(const std::string& name);
std::string Marker(const std::string& name);

}  // namespace soak
