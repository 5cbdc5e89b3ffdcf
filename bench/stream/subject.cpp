// Waiting on a subject's output.
#include <thread>

#include "subject.hpp"

namespace bench {

bool WaitSettled(const Subject& s, const std::string& name, std::chrono::milliseconds quiet,
                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The count comes first, so a session that has drawn nothing yet is not taken for one gone
    // quiet; the state is polled every 20 ms.
    if (s.Chunks(name) > 0 && Clock::now() - s.LastChunk(name) >= quiet) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace bench
