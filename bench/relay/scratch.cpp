// Making and removing the scratch folder.
#include "scratch.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace relaybench {

// Creates a uniquely named folder and removes it on destruction, unless Keep was called or the
// path is still empty because Make never succeeded.
errs::Error Scratch::Make() {
  std::error_code ec;
  const std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/relaybench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errs::Error::New("cannot make a folder under " + base + ": " + std::strerror(errno));
  }
  path_ = pattern;
  return {};
}

Scratch::~Scratch() {
  if (path_.empty() || keep_) return;
  // Given an error code, remove_all reports a failure there and does not throw it out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace relaybench
