// Finding things in a terminal's output stream as it passes by in chunks, without keeping it: a
// marker that may be split across chunks, and the printable characters between escape sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Looks for any of a few markers across chunk boundaries, keeping only the last few bytes.
class MarkerScanner {
 public:
  // needles must be non-empty.
  explicit MarkerScanner(std::vector<std::string> needles);

  // The index of a needle that ends in this chunk (the one that starts first when several do);
  // nothing when none does.
  std::optional<std::size_t> Feed(std::string_view chunk);

 private:
  std::vector<std::string> needles_;
  std::size_t longest_ = 0;
  std::string tail_;  // the last longest_-1 bytes seen
};

// Passes on the printable ASCII characters of a terminal stream and drops escape sequences (CSI,
// OSC, DCS and two-byte ones) and control characters; an escape split across chunks is handled.
class PrintableFilter {
 public:
  // Appends the printable characters of chunk to out.
  void Feed(std::string_view chunk, std::string& out);

 private:
  enum class State { kText, kEscape, kCsi, kString, kStringEscape, kCharset };
  State state_ = State::kText;
};

}  // namespace bench
