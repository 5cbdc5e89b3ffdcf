// Temporary changes to the process environment for tests.
#include "support/tmux/scoped_env.hpp"

#include <cstdlib>
#include <utility>

namespace support {
namespace {

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  SetOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() {
  SetOrUnset(name_, saved_);
}

}  // namespace support
