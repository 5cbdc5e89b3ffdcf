// One soak run: the real bridge against the stand-in relay and a private tmux server, every
// session attached and printing, sampled at intervals, then checked for answers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "options.hpp"
#include "verdict.hpp"

namespace soak {

// Prints a line or a block of the running report.
using Printer = std::function<void(const std::string&)>;

// Runs the soak; `interrupted` ends it early (e.g. set by a signal handler). Everything started
// is ended before it returns: the bridge by its pid, the tmux server with kill-server.
Record Run(const Options& o, const std::atomic<bool>& interrupted, const Printer& print);

}  // namespace soak
