// What the benchmarks say of the machine, and their open-file limit.
#include "machine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "stream/proc.hpp"

namespace relaybench {

rlimit RaiseDescriptorLimit(rlim_t hardWanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < hardWanted) {
    rlim_t most = hardWanted;
    if (auto text = bench::ReadSmallFile("/proc/sys/fs/nr_open")) {
      most = std::min<rlim_t>(most, std::strtoull(text->c_str(), nullptr, 10));
    }
    const rlimit raised{most, most};
    ::setrlimit(RLIMIT_NOFILE, &raised);  // allowed only with CAP_SYS_RESOURCE
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

std::string MachineLine(const std::string& loadBefore, const rlimit& files) {
  char line[256];
  std::snprintf(
      line, sizeof line,
      "Machine: %u CPUs, load average %s at the start, %s at the end; open-file limit %llu.\n\n",
      std::thread::hardware_concurrency(), loadBefore.c_str(), bench::LoadAverage().c_str(),
      static_cast<unsigned long long>(files.rlim_cur));
  return line;
}

}  // namespace relaybench
