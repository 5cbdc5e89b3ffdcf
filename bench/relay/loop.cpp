// The event loop's thread.
#include "loop.hpp"

namespace relaybench {

Loop::Loop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}

Loop::~Loop() {
  work_.reset();
  ctx_.stop();
  thread_.join();
}

}  // namespace relaybench
