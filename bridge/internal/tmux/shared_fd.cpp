// A descriptor closed only once no read uses it.
#include "tmux/shared_fd.hpp"

#include <unistd.h>

#include <utility>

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
    // With two reads in progress at Close, the first EndRead leaves readers_ at 1 and the second,
    // reaching 0, closes.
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
    // Set under the lock, so a repeated Close cannot close a number that may already be reused.
    if (release) released_ = true;
  }
  if (release) ::close(fd_);
}

FdLease::FdLease(std::shared_ptr<SharedFd> fd) : owner_(std::move(fd)) {
  fd_ = owner_->BeginRead();
  // BeginRead counted nothing after Close, so End must not call EndRead.
  if (fd_ < 0) owner_.reset();
}

FdLease::FdLease(FdLease&& other) noexcept
    : owner_(std::move(other.owner_)), fd_(std::exchange(other.fd_, -1)) {}

FdLease& FdLease::operator=(FdLease&& other) noexcept {
  if (this != &other) {
    End();
    owner_ = std::move(other.owner_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FdLease::End() noexcept {
  if (!owner_) return;
  fd_ = -1;
  // Emptying owner_ makes a second End return early; the temporary pointer keeps the SharedFd
  // alive through EndRead.
  std::exchange(owner_, nullptr)->EndRead();
}

}  // namespace tmux
