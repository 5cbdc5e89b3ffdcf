// The printed report: one section per part that ran.
#pragma once

#include <string>

#include "results.hpp"

namespace clusterbench {

std::string FormatReport(const Results& r);

}  // namespace clusterbench
