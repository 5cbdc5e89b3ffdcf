// The soak run's command line: how many sessions, for how long, how often to sample.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "errs/errs.hpp"

namespace soak {

struct Options {
  int sessions = 50;                   // sessions created, attached and kept printing
  std::chrono::seconds duration{300};  // from the first sample to the last
  std::chrono::seconds interval{10};   // between two samples
  std::chrono::seconds warmup{60};     // the RSS baseline is the first sample from then on
  std::string binary;                  // the vellicor program under test
  // Typed into every session's shell. Only built-ins, so the shell itself stays the terminal's
  // foreground process and Ctrl-C always stops it; a loop of short programs can lose Ctrl-C in
  // the moment between two of them.
  std::string command = "i=0; while :; do i=$((i+1)); echo \"line $i\"; done";
  bool help = false;  // print the usage and stop
};

// The usage text, for --help and after a bad command line.
std::string Usage(std::string_view program);

// Parses the arguments after the program name, starting from `defaults`. Options take their
// value as the next argument or after "="; --minutes and --seconds both set the duration.
errs::Result<Options> ParseOptions(std::span<const std::string> args, Options defaults);

}  // namespace soak
