// The printed report: one table per part, then the targets with PASS or FAIL.
#pragma once

#include <string>

#include "results.hpp"

namespace bench {

std::string FormatReport(const Results& r);

}  // namespace bench
