// The soak's printed report: one table row per sample, per-session output, and the verdict.
#pragma once

#include <string>

#include "verdict.hpp"

namespace soak {

std::string TableHeader();
// One row; `previous` (may be null) gives the interval's output rates.
std::string TableRow(const Sample& s, const Sample* previous);
// The output received per session over the whole run.
std::string SessionOutput(const Record& r);
// Start and end figures, every check, and PASS or FAIL.
std::string Summary(const Record& r, const Verdict& v);

}  // namespace soak
