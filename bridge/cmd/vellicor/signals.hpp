// Process-wide signal set-up and the task that ends the bridge on SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <thread>

#include "relay/client.hpp"

namespace cli {

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started afterwards inherits the
// mask and only the signal task receives them, and ignores SIGPIPE, so that writing to a closed
// socket or terminal fails with an error instead of killing the process. Call first in main,
// before any thread exists.
void PrepareProcessSignals();

// While alive, a thread waits for SIGINT or SIGTERM. On the first one it prints
// "\nDisconnecting...\n", closes the client and ends the process with status 0 at once, without
// waiting for the connection's tasks. Destroying the object stops the thread quietly.
class SignalTask {
 public:
  explicit SignalTask(relay::Client& client);
  ~SignalTask();

  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void run();

  relay::Client& client_;
  std::atomic<bool> stopping_{false};  // set before the destructor wakes the thread
  std::thread thread_;
};

}  // namespace cli
