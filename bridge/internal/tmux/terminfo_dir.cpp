#include "tmux/terminfo_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace tmux {
namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string programDir() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string FindTerminfoDir(std::string_view dir) {
  if (dir.empty()) return {};
  const std::string base(dir);
  for (const std::string& candidate : {base + "/terminfo", base + "/../share/vellicor/terminfo"}) {
    // tic files an entry under its first letter.
    if (isFile(candidate + "/" + PageTerm[0] + "/" + std::string(PageTerm))) {
      return candidate;
    }
  }
  return {};
}

const std::string& TerminfoDir() {
  static const std::string dir = FindTerminfoDir(programDir());
  return dir;
}

}  // namespace tmux
