// Helpers shared by the fuzz targets: the input as text, split into lines, and a check that stops
// the run with a message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at line feeds into at most maxParts parts; the last part keeps the rest, line
// feeds included. Missing parts are empty.
inline std::vector<std::string_view> SplitLines(std::string_view text, size_t maxParts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  parts.resize(maxParts);
  return parts;
}

// Aborts, so that the fuzzer keeps the input, when a property of the code under test is broken.
inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace fuzz
