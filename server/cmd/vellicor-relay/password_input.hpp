// Reading a password: one line from a descriptor, without echo and after a prompt when it is a
// terminal.
#pragma once

#include <cstddef>
#include <string>

#include "errs/errs.hpp"

namespace relaycli {

inline constexpr std::size_t kMaxPasswordBytes = 1024;

// The line read from fd without its line feed (and a carriage return before it). On a terminal,
// "Password: " is written to promptFd first and echo is off while reading; it is restored even
// when the read is ended by SIGINT, SIGTERM or SIGHUP. Fails for end of input before any byte, or
// a line longer than kMaxPasswordBytes.
errs::Result<std::string> ReadPassword(int fd, int promptFd);

}  // namespace relaycli
