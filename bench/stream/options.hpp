// The stream benchmark's command line: sizes, counts, which parts to run, and where the programs
// it measures are.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace bench {

struct Options {
  double mib = 32;          // pane output of each throughput run, in MiB
  int keys = 1000;          // keystrokes of the echo run
  int sessions = 100;       // sessions attached at once for the memory and idle figures
  double idleSeconds = 60;  // length of the idle CPU measurement
  int rounds = 3;           // throughput runs per subject; the median is reported
  int pacedLines = 1000;    // lines of each paced run
  bool throughput = true;   // which parts run
  bool paced = true;
  bool echo = true;
  bool memory = true;
  bool encode = true;
  std::string vellicor;      // the bridge program
  std::string benchEncode;   // the encode benchmark program
  double encodeMinTime = 0;  // seconds per encode benchmark; 0 keeps its own default
  int pinBridge = -1;  // CPUs for the bridge, the tmux server and the tmux clients; -1: not pinned
  int pinTmuxServer = -1;
  int pinTmuxClients = -1;
  bool help = false;
};

// Parses the arguments after the program name: "--name=value" or "--name value". Defaults for
// the program paths come from the caller.
errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options defaults);

// The usage text.
std::string Usage(const std::string& program);

}  // namespace bench
