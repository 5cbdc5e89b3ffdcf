// The relay benchmark's command line: how many bridges and pages, how long, which parts, and
// where the programs it runs are.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace relaybench {

struct Options {
  int bridges = 10'000;                  // idle fake bridges
  double idleSeconds = 65;               // how long they stay idle (past the relay's ping at 30 s)
  std::vector<int> viewers{1, 10, 100};  // pages viewing the streamed session, one run each
  double streamSeconds = 5;              // the measured window of each streaming run
  double streamRate = 0;  // MiB/s the fake bridge streams; 0: as fast as the relay takes
  double tmuxMiB = 64;    // what the real bridge's session prints
  int pages = 1;          // pages viewing the real bridge's session
  int binaryPages = 0;    // not 0: every page takes its output in binary messages
  int keys = 200;         // keystrokes of the echo run
  bool idle = true;       // which parts run
  bool fanout = true;
  bool bridge = true;
  bool echo = true;
  std::string relay;        // vellicor-relay
  std::string vellicor;     // the bridge
  std::string benchStream;  // the stream benchmark, for the bridge-only echo; empty: not run
  bool help = false;
};

// Parses the arguments after the program name: "--name=value" or "--name value".
errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options defaults);

std::string Usage(const std::string& program);

}  // namespace relaybench
