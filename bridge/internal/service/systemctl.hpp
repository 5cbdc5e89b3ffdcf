// Asking the user's service manager to act, through systemctl.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace service {

// How long one systemctl command may take before it is killed.
inline constexpr std::chrono::seconds SystemctlLimit{90};

// Runs "systemctl --user" with `args`, found on PATH, with this process's standard output and
// error, and waits at most SystemctlLimit. Success is exit status 0; the error text starts with
// the command as it was run.
errs::Error Systemctl(const std::vector<std::string>& args);

}  // namespace service
