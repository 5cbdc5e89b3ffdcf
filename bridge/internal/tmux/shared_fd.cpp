// A descriptor closed only once no read uses it.
#include "tmux/shared_fd.hpp"

#include <unistd.h>

namespace tmux {

SharedFd::~SharedFd() {
  if (!released_ && fd_ >= 0) ::close(fd_);
}

int SharedFd::BeginRead() {
  std::lock_guard lock(mu_);
  if (closing_) return -1;
  ++readers_;
  return fd_;
}

void SharedFd::EndRead() {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    --readers_;
    release = closing_ && readers_ == 0 && !released_;
    if (release) released_ = true;
  }
  if (release) ::close(fd_);
}

void SharedFd::Close() {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    release = readers_ == 0 && !released_;
    if (release) released_ = true;
  }
  if (release) ::close(fd_);
}

}  // namespace tmux
