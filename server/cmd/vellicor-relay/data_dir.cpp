#include "data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "errs/errno_error.hpp"

namespace relaycli {

errs::Result<std::filesystem::path> DefaultDataDir(const char* xdgStateHome, const char* home) {
  if (xdgStateHome && xdgStateHome[0] == '/') {
    return std::filesystem::path(xdgStateHome) / "vellicor-relay";
  }
  if (home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "vellicor-relay";
  }
  return errs::Error::New("no data folder: set HOME or XDG_STATE_HOME, or give -data DIR");
}

errs::Error NarrowDataDir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errs::ErrnoError("stat " + dir.string(), errno);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return errs::ErrnoError("narrow " + dir.string() + " to mode 0700", errno);
  }
  return {};
}

}  // namespace relaycli
