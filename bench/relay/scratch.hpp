// The benchmark's own folder for the relay's data and the programs' logs: on /dev/shm when the
// machine has it (the relay's database then never waits for a disk), else under /tmp; removed
// with everything in it at the end.
#pragma once

#include <string>

#include "errs/errs.hpp"

namespace relaybench {

class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  errs::Error Make();
  const std::string& Path() const { return path_; }
  // Leaves the folder in place (to read the logs after a failure).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace relaybench
