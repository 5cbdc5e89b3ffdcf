// Durations as the bridge writes them in log lines.
#include "relay/duration_text.hpp"

#include <cstdint>

namespace relay {
namespace {

// Writes v / 10^digits with its fraction, trailing zeros (and a bare point) removed.
std::string fixedPoint(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixedPoint(u, 3) + "µs";
  if (u < 1000000000) return sign + fixedPoint(u, 6) + "ms";
  constexpr uint64_t sec = 1000000000;
  uint64_t hours = u / (3600 * sec);
  uint64_t minutes = (u / (60 * sec)) % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixedPoint(u % (60 * sec), 9) + "s";
  return out;
}

}  // namespace relay
