// A stand-in `tmux` for tests: a script that does something of its own for the commands whose
// arguments match a shell pattern and hands every other command to the real tmux.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace support {

// Writes the script `dir`/tmux. For a command whose arguments, joined by spaces, match `pattern`
// (a shell `case` pattern), it first runs `action` (shell text); then, unless the action ended
// the script, it runs the real tmux with the same arguments. Put `dir` first on PATH to use it.
errs::Error WriteTmuxStandIn(const std::string& dir, const std::string& pattern,
                             const std::string& action);

}  // namespace support
