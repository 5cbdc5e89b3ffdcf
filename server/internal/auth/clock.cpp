#include "auth/clock.hpp"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace auth {

WallClock WallClock::FromEnvironment() {
  WallClock c;
  if (const char* file = std::getenv(kTestClockVariable); file != nullptr) c.offsetFile_ = file;
  return c;
}

std::int64_t WallClock::Now() const {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (offsetFile_.empty()) return now;
  std::ifstream in(offsetFile_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::int64_t offset = 0;
  auto start = text.find_first_not_of(" \t\n");
  if (start != std::string::npos) {
    std::from_chars(text.data() + start, text.data() + text.size(), offset);
  }
  return now + offset;
}

}  // namespace auth
