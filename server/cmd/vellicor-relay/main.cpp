// Entry point of vellicor-relay.
#include <csignal>

#include "app.hpp"

int main(int argc, char** argv) {
  // A closed standard output ends the program with an error status, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return relaycli::Run(argc, argv);
}
