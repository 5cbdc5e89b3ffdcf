// SharedFd: the descriptor is closed by whichever ends last, Close or the last read in progress.
#include "tmux/shared_fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace tmux {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

UniqueFd openNull() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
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

}  // namespace
}  // namespace tmux
