// Keeping the measured processes on CPUs of their own: the bridge (every thread), the tmux server
// and the tmux clients each on one, so that none moves between CPUs during a run nor shares one
// with another or with the benchmark itself.
#pragma once

#include <sys/types.h>

#include "stage.hpp"
#include "subject.hpp"

namespace bench {

// Pins every thread of the process to the CPU; false when any thread could not be pinned.
bool PinProcess(pid_t pid, int cpu);

// Applies the stage's pins (nothing when it has none) once the subject has drawn a session: its
// process to the bridge's CPU, the tmux server to its own, and the tmux clients (the subject's
// process's children, or this process's for the floor) to theirs. Says so on standard error when a
// pin could not be set, and carries on.
void ApplyPins(const Stage& stage, const Subject& subject);

}  // namespace bench
