// The token file's checks and its first line.
#include "config/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "errs/errno_error.hpp"
#include "sys/unique_fd.hpp"

namespace config {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

errs::Result<std::string> ReadTokenFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open; it is refused
  // below as not a regular file.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errs::ErrnoError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::ErrnoError(path, errno);
  if (!S_ISREG(st.st_mode)) return errs::Error::New(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) {
    return errs::Error::New(path + ": owned by uid " + std::to_string(st.st_uid) +
                            ", not by the user running the bridge (uid " +
                            std::to_string(::geteuid()) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    return errs::Error::New(path + ": permissions " + octalMode(st.st_mode) +
                            " are too open; only its owner may have access (chmod 600 " + path +
                            ")");
  }

  // Read up to the first line feed, and one byte past the limit to see it was passed.
  std::string line;
  char buf[1024];
  while (line.find('\n') == std::string::npos && line.size() <= MaxTokenLine) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::ErrnoError(path, errno);
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  if (line.size() > MaxTokenLine) {
    return errs::Error::New(path + ": first line longer than " + std::to_string(MaxTokenLine) +
                            " bytes");
  }
  std::string_view token = trim(line);
  if (token.empty()) return errs::Error::New(path + ": no token on its first line");
  return std::string(token);
}

}  // namespace config
