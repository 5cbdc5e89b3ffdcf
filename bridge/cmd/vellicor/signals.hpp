// The process's signal dispositions.
#pragma once

namespace cli {

// Ignores SIGPIPE, so that writing to a closed socket or terminal fails with an error instead of
// killing the process. Call first in main.
void IgnoreSigpipe();

// From now on SIGINT and SIGTERM print "\nDisconnecting...\n" and end the process with status 0
// at once, whatever it is doing. The connection and the attached terminals close with the
// process; the tmux sessions live on.
void ExitOnStopSignals();

}  // namespace cli
