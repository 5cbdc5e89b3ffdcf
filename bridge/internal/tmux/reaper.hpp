// Reaping of child processes that nobody waits for, so that none is left a zombie.
#pragma once

#include <sys/types.h>

namespace tmux {

// Waits for the child pid on a background thread and forgets its status; returns at once. Only
// for a child that was told to end (e.g. sent SIGKILL) or is ending: the thread waits for each
// in turn. Only the given pid is waited for, never "any child", so the short-lived commands that
// their callers wait for are left alone. The caller must not signal pid afterwards: once reaped,
// the number may belong to another process.
void ReapInBackground(pid_t pid);

}  // namespace tmux
