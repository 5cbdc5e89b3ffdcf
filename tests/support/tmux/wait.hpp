// Bounded polling for tests: conditions that a tmux server or a child process makes true soon.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Checks done() every 20 ms until it holds or the time is up; its last answer.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace support
