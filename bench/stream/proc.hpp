// What /proc tells about a process: CPU time of all its threads, resident memory, children.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// --- Parsing (pure) ---

// utime + stime in clock ticks from the text of /proc/PID/stat (fields 14 and 15, counted after
// the parenthesised command name, which may itself hold spaces and parentheses).
std::optional<std::uint64_t> StatCpuTicks(std::string_view stat);
// cutime + cstime from the same text (fields 16 and 17): the children it has waited for.
std::optional<std::uint64_t> StatChildTicks(std::string_view stat);
// The parent pid (field 4) from the same text.
std::optional<pid_t> StatParent(std::string_view stat);
// The value in KiB of a "Name:   N kB" line of /proc/PID/status, e.g. "VmRSS".
std::optional<std::uint64_t> StatusKiB(std::string_view status, std::string_view name);
// Nanoseconds on a CPU: the first field of /proc/PID/task/TID/schedstat.
std::optional<std::uint64_t> SchedstatNanos(std::string_view schedstat);
// Times the thread was put on a CPU: the third field of the same text.
std::optional<std::uint64_t> SchedstatSlices(std::string_view schedstat);

// --- Reading a live process ---

// Nanoseconds on a CPU, summed over the process's live threads (/proc/PID/task/*/schedstat):
// precise where clock ticks are 10 ms; a thread that ended meanwhile drops out of the sum.
std::optional<std::uint64_t> CpuNanos(pid_t pid);
// utime + stime of all threads, finished ones included, in nanoseconds (10 ms resolution).
std::optional<std::uint64_t> CpuTickNanos(pid_t pid);
// Times the process's live threads were put on a CPU, summed: each is a wake-up or a preemption.
std::optional<std::uint64_t> CpuSlices(pid_t pid);
// Read system calls (read, readv, pread and the like; not recv or recvmsg) of all its threads,
// finished ones included: "syscr" of /proc/PID/io.
std::optional<std::uint64_t> ReadCalls(pid_t pid);
// The CPU of the children the process has waited for, in nanoseconds (10 ms resolution).
std::optional<std::uint64_t> ChildCpuTickNanos(pid_t pid);
std::optional<std::uint64_t> RssKiB(pid_t pid);   // VmRSS
std::optional<std::uint64_t> PeakKiB(pid_t pid);  // VmHWM
// Any "Name: N kB" line of /proc/PID/status, e.g. "RssAnon".
std::optional<std::uint64_t> StatusValueKiB(pid_t pid, std::string_view name);
// Processes whose parent is pid and whose command name is comm (empty: any).
std::vector<pid_t> ChildrenOf(pid_t pid, std::string_view comm = {});

// The whole of a small file, nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path);
// The first field of /proc/loadavg ("?" when it cannot be read): other work on the machine shows
// in every figure.
std::string LoadAverage();

}  // namespace bench
