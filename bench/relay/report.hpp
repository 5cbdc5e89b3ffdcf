// The printed report: one section per part, then the targets with PASS or FAIL.
#pragma once

#include <string>

#include "results.hpp"

namespace relaybench {

struct ReportSetup {
  double streamRate = 0;  // MiB/s the fake bridge was asked for; 0: as fast as the relay took
};

std::string FormatReport(const Results& r, const ReportSetup& setup);

}  // namespace relaybench
