// The wall clock that sign-ins are timed by, in Unix seconds. Tests move it: when the relay is
// started with VELLICOR_TEST_CLOCK_FILE naming a file, the whole seconds written in that file
// (which may be negative) are added to every reading, read afresh each time. For tests only.
#pragma once

#include <cstdint>
#include <string>

namespace auth {

inline constexpr const char* kTestClockVariable = "VELLICOR_TEST_CLOCK_FILE";

class WallClock {
 public:
  WallClock() = default;
  // With the offset file named by kTestClockVariable, if it is set.
  static WallClock FromEnvironment();

  std::int64_t Now() const;
  bool Moved() const { return !offsetFile_.empty(); }
  const std::string& OffsetFile() const { return offsetFile_; }

 private:
  std::string offsetFile_;
};

}  // namespace auth
