// Where the bridge finds its tmux clients' terminal description ("vellicor", compiled from
// bridge/terminfo at build time): beside the program (build/terminfo for build/vellicor), else in
// ../share/vellicor/terminfo from it (/usr/share/vellicor/terminfo for /usr/bin/vellicor).
#pragma once

#include <string>
#include <string_view>

namespace tmux {

// The terminal type the description names.
inline constexpr std::string_view PageTerm = "vellicor";

// The first of the folders for programDir that holds the compiled description, or "" when none
// does.
std::string FindTerminfoDir(std::string_view programDir);

// FindTerminfoDir for the folder of the running program, looked up once.
const std::string& TerminfoDir();

}  // namespace tmux
