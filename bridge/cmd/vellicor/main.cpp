// Entry point of the vellicor bridge.
#include "app.hpp"
#include "signals.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so that every later thread inherits the signal mask.
  cli::PrepareProcessSignals();
  return cli::Run(argc, argv);
}
