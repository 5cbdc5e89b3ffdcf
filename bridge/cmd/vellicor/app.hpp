// The program's top level: everything main does, as a function returning the exit status.
#pragma once

#include <string>

namespace cli {

// Runs the command line. argv is the process's own: the token's bytes in it are overwritten once
// copied, so that other users cannot read it from the process list.
int Run(int argc, char** argv);

// Prints the command overview.
void printUsage();

// Checks for tmux, prints the banner and runs the bridge until it is told to stop.
int runConnect(const std::string& serverURL, const std::string& token);

}  // namespace cli
