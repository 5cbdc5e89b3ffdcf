// What one command line asks the program to do, decided without doing any of it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace cli {

enum class Action {
  Exit,            // print `err` to standard error and end with `status` (option errors, -h)
  PrintVersion,    // -version was given: the version line, status 0
  PrintUsage,      // no command or an unknown one: the usage, status 1
  ConnectUsage,    // connect without a token: its usage line, status 1
  Connect,         // run the bridge with `serverURL` and the token
  InstallService,  // the install-service notice, status 0
};

struct Invocation {
  Action action = Action::Exit;
  int status = 0;
  std::string err;

  std::string serverURL;       // the -server value, or the default
  std::string token;           // for Connect: the machine token
  std::size_t tokenIndex = 0;  // for Connect: where the token sits in the arguments given
};

// Decides from the arguments after the program name.
Invocation Interpret(std::span<const std::string> args);

}  // namespace cli
