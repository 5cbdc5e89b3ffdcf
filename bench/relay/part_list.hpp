// A benchmark's --parts: a comma-separated list of part names, or "all", each turning on one flag
// of its options and the unnamed ones off. The relay and cluster benchmarks share it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace relaybench {

template <class Options>
using PartFlags = std::map<std::string_view, bool Options::*, std::less<>>;

template <class Options>
errs::Error SetParts(std::string_view list, const PartFlags<Options>& parts, Options& o) {
  for (const auto& [name, member] : parts) o.*member = false;
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part == "all") {
      for (const auto& [name, member] : parts) o.*member = true;
      continue;
    }
    auto it = parts.find(part);
    if (it == parts.end()) {
      return errs::Error::New("unknown part \"" + std::string(part) + "\" in --parts");
    }
    o.*(it->second) = true;
  }
  return {};
}

}  // namespace relaybench
