// Sets or unsets one environment variable for the life of the object, then restores it.
//
// setenv changes the whole process. That is acceptable in tests: the tests of one binary run one
// after another, never on parallel threads, and ctest runs each test in a process of its own.
#pragma once

#include <optional>
#include <string>

namespace support {

class ScopedEnv {
 public:
  // value nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace support
