// Entry point of the vellicor bridge.
#include "app.hpp"
#include "signals.hpp"

int main(int argc, char** argv) {
  cli::IgnoreSigpipe();
  return cli::Run(argc, argv);
}
