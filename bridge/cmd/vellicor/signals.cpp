// Signal dispositions: an ignored SIGPIPE, and a handler that ends the bridge on SIGINT or SIGTERM.
#include "signals.hpp"

#include <signal.h>
#include <unistd.h>

namespace cli {
namespace {

extern "C" void exitOnSignal(int) {
  // Only async-signal-safe calls: one write, then _exit.
  static constexpr char text[] = "\nDisconnecting...\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text, sizeof text - 1);
  ::_exit(0);
}

}  // namespace

void IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void ExitOnStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = exitOnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace cli
