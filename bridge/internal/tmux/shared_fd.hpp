// A descriptor that one thread may read from without a lock while another closes it.
//
// Closing a descriptor under a blocked read is a bug even though the read keeps working: the
// number is free at once, the next open anywhere in the process may get it, and a read that
// starts or restarts afterwards would read someone else's file. So Close only marks the
// descriptor closed; it is really closed by whichever finishes last, Close or the last read in
// progress, and a read that starts after Close gets no descriptor at all.
#pragma once

#include <memory>
#include <mutex>

#include "sys/unique_fd.hpp"

namespace tmux {

class SharedFd {
 public:
  explicit SharedFd(sys::UniqueFd fd) noexcept : fd_(fd.release()) {}
  // Closes the descriptor if that has not happened yet; no read may be in progress.
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // The descriptor, for its owner's own use before Close.
  int Get() const noexcept { return fd_; }

  // Starts a read: the descriptor, valid until the matching EndRead, or -1 after Close (then no
  // EndRead).
  int BeginRead();
  void EndRead();

  // Marks the descriptor closed and closes it unless a read is in progress, in which case the
  // last such read closes it in EndRead. Does not wait. Idempotent.
  void Close();

 private:
  const int fd_;
  std::mutex mu_;
  int readers_ = 0;
  bool closing_ = false;
  bool released_ = false;
};

// A read that lasts as long as its holder wants, such as a reader waiting on an event loop: the
// descriptor stays open, Close notwithstanding, until the lease ends. Move-only.
class FdLease {
 public:
  FdLease() = default;
  // Begins a read of fd; the lease is empty (Fd() < 0) when fd is closed already.
  explicit FdLease(std::shared_ptr<SharedFd> fd);
  ~FdLease() { End(); }
  FdLease(FdLease&& other) noexcept;
  FdLease& operator=(FdLease&& other) noexcept;
  FdLease(const FdLease&) = delete;
  FdLease& operator=(const FdLease&) = delete;

  int Fd() const noexcept { return fd_; }

  // Ends the read (and so closes the descriptor if it was closed meanwhile); idempotent.
  void End() noexcept;

 private:
  std::shared_ptr<SharedFd> owner_;
  int fd_ = -1;
};

}  // namespace tmux
