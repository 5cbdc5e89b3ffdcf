// SharedFd: the descriptor is closed by whichever ends last, Close or the last read in progress.
#include "tmux/shared_fd.hpp"

#include <fcntl.h>

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace tmux {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

sys::UniqueFd openNull() {
  return sys::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The tests look descriptors up by number: nothing else in this process opens files meanwhile.
TEST(SharedFd, CloseWithoutReadersClosesAtOnce) {
  SharedFd fd(openNull());
  const int n = fd.Get();
  ASSERT_TRUE(isOpen(n));
  fd.Close();
  EXPECT_FALSE(isOpen(n));
  EXPECT_EQ(fd.BeginRead(), -1);
  fd.Close();  // idempotent
}

TEST(SharedFd, LastReaderCloses) {
  SharedFd fd(openNull());
  const int n = fd.Get();
  ASSERT_EQ(fd.BeginRead(), n);
  ASSERT_EQ(fd.BeginRead(), n);
  fd.Close();
  EXPECT_TRUE(isOpen(n)) << "closed under a read in progress";
  // A read that starts after Close gets no descriptor at all.
  EXPECT_EQ(fd.BeginRead(), -1);
  fd.EndRead();
  EXPECT_TRUE(isOpen(n));
  fd.EndRead();
  EXPECT_FALSE(isOpen(n));
  fd.Close();
}

TEST(SharedFd, ReadsBeforeCloseLeaveItOpen) {
  int n;
  {
    SharedFd fd(openNull());
    n = fd.Get();
    ASSERT_EQ(fd.BeginRead(), n);
    fd.EndRead();
    EXPECT_TRUE(isOpen(n));
  }
  // Never closed: the destructor does it.
  EXPECT_FALSE(isOpen(n));
}

// A lease is a read that lasts: moved around, it still ends once, and the descriptor closes only
// when both it and Close are done.
TEST(FdLease, HoldsTheDescriptorOpenPastClose) {
  auto fd = std::make_shared<SharedFd>(openNull());
  const int n = fd->Get();
  FdLease lease(fd);
  ASSERT_EQ(lease.Fd(), n);
  FdLease moved(std::move(lease));
  EXPECT_EQ(lease.Fd(), -1);
  EXPECT_EQ(moved.Fd(), n);

  fd->Close();
  EXPECT_TRUE(isOpen(n)) << "closed under a lease";
  EXPECT_EQ(FdLease(fd).Fd(), -1) << "a lease taken after Close";
  lease.End();  // the moved-from lease has nothing to end
  EXPECT_TRUE(isOpen(n));
  moved.End();
  EXPECT_FALSE(isOpen(n));
  moved.End();  // idempotent
}

TEST(FdLease, EndedBeforeCloseLeavesTheClosingToClose) {
  auto fd = std::make_shared<SharedFd>(openNull());
  const int n = fd->Get();
  {
    FdLease lease(fd);
    FdLease other;
    other = std::move(lease);
    EXPECT_EQ(other.Fd(), n);
  }
  EXPECT_TRUE(isOpen(n));
  fd->Close();
  EXPECT_FALSE(isOpen(n));
}

}  // namespace
}  // namespace tmux
