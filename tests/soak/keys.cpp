// Session names and keystrokes of the soak.
#include "keys.hpp"

#include <cstdio>

namespace soak {

std::string SessionName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "soak-%02d", i);
  return buf;
}

std::string CommandKeys(const std::string& command) {
  return command + "\r";
}

std::string MarkKeys(const std::string& name) {
  return "printf '%s-%s\\n' MARK " + name + "\r";
}

std::string Marker(const std::string& name) {
  return "MARK-" + name;
}

}  // namespace soak
