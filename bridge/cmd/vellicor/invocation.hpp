// What one command line asks the program to do, decided without doing any of it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace cli {

enum class Action {
  Exit,              // print `err` to standard error and end with `status` (option errors, -h)
  PrintVersion,      // -version was given: the version line, status 0
  PrintUsage,        // no command or an unknown one: the usage, status 1
  ConnectUsage,      // connect without a token: its usage line, status 1
  Connect,           // run the bridge with `serverURL` and the token
  InstallUsage,      // install-service without a token: its usage lines, status 1
  InstallService,    // install the user service for `serverURL` and the token
  UninstallService,  // stop and remove the user service
};

struct Invocation {
  Action action = Action::Exit;
  int status = 0;
  std::string err;

  // For Connect and InstallService: the server and where the token comes from. With a token
  // file, `token` is empty and the file is read when the action is carried out; otherwise the
  // token is the argument at `tokenIndex` of the arguments given.
  std::string serverURL;  // the -server value, or the default
  std::string tokenFile;  // the -token-file value, or empty
  std::string token;
  std::size_t tokenIndex = 0;
};

// Decides from the arguments after the program name.
Invocation Interpret(std::span<const std::string> args);

}  // namespace cli
