// Search of PATH for an executable program.
#include "tmux/look_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errs/errno_error.hpp"

namespace tmux {
namespace {

// 0 when path is a regular file this process may execute, else the errno that says why not.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string defaultPath() {
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

std::string quoted(std::string_view name) {
  std::string text = "exec: \"";
  text += name;
  text += '"';
  return text;
}

}  // namespace

errs::Error NotFoundError(std::string_view name) {
  return errs::Error::New(quoted(name) + ": executable file not found in $PATH");
}

errs::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = checkExecutable(path); err != 0) return errs::ErrnoError(quoted(name), err);
    return path;
  }
  if (name.empty()) return NotFoundError(name);

  // Follow the C library's own search (the one posix_spawnp does when the program starts), so a
  // program found here is the one that runs: an unset PATH means the system's default folders,
  // and an empty one is a single empty entry, the current folder.
  const char* env = std::getenv("PATH");
  std::string fallback;
  if (env == nullptr) {
    fallback = defaultPath();
    env = fallback.c_str();
  }
  std::string_view list = env;
  for (;;) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string path(dir.empty() ? "." : dir);
    path += '/';
    path += name;
    if (checkExecutable(path) == 0) return path;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return NotFoundError(name);
}

}  // namespace tmux
