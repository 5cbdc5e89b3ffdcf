// Running the real bridge program for fault tests: where it is, the environment it gets, and what
// can be read about it from outside (its log lines, its resident memory).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"

namespace faults {

// The built vellicor program.
const std::string& BridgeBinary();

// This process's environment without anything that points at another tmux or at a proxy. Taken
// after a PrivateTmux exists, it carries that server's TMUX_TMPDIR and SHELL.
std::vector<std::string> BridgeEnv();

// env with name removed and, unless value is nullopt, set to value.
std::vector<std::string> WithEnv(std::vector<std::string> env, std::string_view name,
                                 std::optional<std::string> value);

// Starts `vellicor -server URL connect TOKEN` with env.
std::unique_ptr<Child> StartBridge(const std::string& url, const std::string& token,
                                   const std::vector<std::string>& env);

// A log line's text after its time stamp ("YYYY/MM/DD HH:MM:SS "); nothing when the line has no
// time stamp.
std::optional<std::string> LogText(std::string_view line);

// How many stderr lines of the child are log lines whose text starts with prefix.
std::size_t CountLog(const Child& child, std::string_view prefix);

// The resident memory of a process in KiB (VmRSS); nothing once it is gone.
std::optional<long> ResidentKiB(pid_t pid);

}  // namespace faults
