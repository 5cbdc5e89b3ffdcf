// What the relay and cluster benchmarks say of the machine they ran on, and the open-file limit
// they hold their fake bridges' descriptors under.
#pragma once

#include <sys/resource.h>

#include <string>

namespace relaybench {

// Raises the open-file limit to the hard limit, and first the hard limit towards hardWanted
// (capped by /proc/sys/fs/nr_open) where the process may; 0 leaves the hard limit as it is.
// Returns the limit in force.
rlimit RaiseDescriptorLimit(rlim_t hardWanted);

// "Machine: N CPUs, load average A at the start, B at the end; open-file limit L." and a blank
// line, with B read now.
std::string MachineLine(const std::string& loadBefore, const rlimit& files);

}  // namespace relaybench
