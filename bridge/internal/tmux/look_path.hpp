// Finding a program on the executable search path the way a shell does.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tmux {

// The path of the first regular, executable file called name in the folders of PATH (an empty
// entry means the current folder; an unset PATH, the system's default folders, as for
// posix_spawnp). A name containing a slash is checked as it is. When nothing is
// found the error reads: exec: "tmux": executable file not found in $PATH
errs::Result<std::string> LookPath(std::string_view name);

// The error text for a program that is not on the search path.
errs::Error NotFoundError(std::string_view name);

}  // namespace tmux
