// The cluster benchmark's command line: which parts, how many bridges, terminals and keystrokes,
// the fake bridges' pause before dialling again, and where the programs it runs are.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace clusterbench {

struct Options {
  int keys = 200;               // keystrokes of each echo run
  double streamSeconds = 5;     // the measured window of each stream run
  int idlePerNode = 10'000;     // idle fake bridges on each of the three nodes
  double idleSeconds = 35;      // how long they stay idle (past their pings at 30 s)
  int recoveryBridges = 3'000;  // fake bridges on the node that is killed (as many on the others)
  int terminals = 100;          // terminals a page has open on the killed node's machines
  double retrySeconds = 5;      // a fake bridge's pause before dialling again (the bridge's own)
  bool echo = true;             // which parts run
  bool stream = true;
  bool idle = true;
  bool recovery = true;
  std::string relay;     // vellicor-relay
  std::string vellicor;  // the bridge
  std::string redis = "/usr/bin/redis-server";
  bool help = false;
};

// Parses the arguments after the program name: "--name=value" or "--name value".
errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options defaults);

std::string Usage(const std::string& program);

}  // namespace clusterbench
