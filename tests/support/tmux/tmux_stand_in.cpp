/*
 * Looks up the real tmux, then writes its path into an executable shell script. The lookup comes
 * first so that a failure leaves no script behind, and the stored path spares the script a PATH
 * search that could find itself.
 */
#include "support/tmux/tmux_stand_in.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "errs/errno_error.hpp"
#include "tmux/look_path.hpp"

namespace support {

errs::Error WriteTmuxStandIn(const std::string& dir, const std::string& pattern,
                             const std::string& action) {
  auto real = tmux::LookPath("tmux");
  if (!real) return real.error();
  const std::string script = dir + "/tmux";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "case \"$*\" in " << pattern << ") " << action << " ;; esac\n"
        << "exec '" << *real << "' \"$@\"\n";
    if (!out) return errs::Error::New("cannot write " + script);
  }
  if (::chmod(script.c_str(), 0755) != 0) return errs::ErrnoError("chmod " + script, errno);
  return {};
}

}  // namespace support
