// The relay program's top level: acts on the decision taken from the command line.
#pragma once

namespace relaycli {

// Runs the command line; the exit status.
int Run(int argc, char** argv);

}  // namespace relaycli
