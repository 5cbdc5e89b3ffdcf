// The measurements, one per part of the report. Each starts its own cluster on a fresh store.
#pragma once

#include <string>

#include "errs/errs.hpp"
#include "loop.hpp"
#include "options.hpp"
#include "results.hpp"

namespace clusterbench {

// A line on standard error about what the benchmark is doing.
void Progress(const std::string& text);

// The real bridge on node 2 and a page typing into its echo session on node 1, then on node 2.
errs::Error MeasureEcho(relaybench::Loop& loop, const Options& o, const std::string& dir,
                        Results& out);

// A fake bridge on node 2 streaming to a page on node 1, then to a page on node 2.
errs::Error MeasureStream(relaybench::Loop& loop, const Options& o, const std::string& dir,
                          Results& out);

// idlePerNode fake bridges on each node, idle for idleSeconds.
errs::Error MeasureIdle(relaybench::Loop& loop, const Options& o, const std::string& dir,
                        Results& out);

// recoveryBridges fake bridges on each node; node 3 is killed and its bridges dial the others.
errs::Error MeasureRecovery(relaybench::Loop& loop, const Options& o, const std::string& dir,
                            Results& out);

}  // namespace clusterbench
