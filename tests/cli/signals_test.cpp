// The signal task when no signal comes: it must go away quietly, leaving the client open.
#include "signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace {

class CountingClient final : public relay::Client {
 public:
  void ConnectAndRun() override {}
  void Close() override { ++closes; }
  std::atomic<int> closes{0};
};

TEST(SignalTask, DestroyedWithoutASignalLeavesTheClientOpen) {
  // As in main: the stop signals are blocked before the task's thread starts.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);

  CountingClient client;
  for (int i = 0; i < 3; ++i) {
    cli::SignalTask task(client);
  }
  EXPECT_EQ(client.closes, 0);

  // Nothing meant for the task's thread may be left pending on this one.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
