/*
 * Picks the default data folder from two environment values, taking the first that is an absolute
 * path; null, empty and relative values are passed over.
 */
#include "data_dir.hpp"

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

}  // namespace relaycli
