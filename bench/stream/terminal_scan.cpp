// Marker search and escape filtering over chunked terminal output.
#include "terminal_scan.hpp"

#include <algorithm>

namespace bench {

MarkerScanner::MarkerScanner(std::vector<std::string> needles) : needles_(std::move(needles)) {
  for (const auto& n : needles_) longest_ = std::max(longest_, n.size());
}

std::optional<std::size_t> MarkerScanner::Feed(std::string_view chunk) {
  // Only the seam needs a copy: the tail of what came before and the start of this chunk. A
  // needle lying wholly inside the chunk is found in place.
  std::string seam = tail_;
  seam.append(chunk.substr(0, longest_ - 1));
  std::optional<std::size_t> best;
  std::size_t bestAt = 0;
  // In the seam a match must reach into the chunk: one wholly inside the tail was found before.
  auto consider = [&](std::string_view hay, std::size_t offset, bool seamOnly) {
    for (std::size_t i = 0; i < needles_.size(); ++i) {
      const std::size_t from = seamOnly && tail_.size() >= needles_[i].size()
                                   ? tail_.size() - needles_[i].size() + 1
                                   : 0;
      const auto at = hay.find(needles_[i], from);
      if (at == std::string_view::npos) continue;
      if (!best || offset + at < bestAt) {
        best = i;
        bestAt = offset + at;
      }
    }
  };
  consider(seam, 0, true);
  consider(chunk, tail_.size(), false);

  if (chunk.size() >= longest_ - 1) {
    tail_.assign(chunk.substr(chunk.size() - (longest_ - 1)));
  } else {
    tail_.append(chunk);
    if (tail_.size() > longest_ - 1) tail_.erase(0, tail_.size() - (longest_ - 1));
  }
  return best;
}

void PrintableFilter::Feed(std::string_view chunk, std::string& out) {
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kText:
        if (c == 0x1b) {
          state_ = State::kEscape;
        } else if (c >= 0x20 && c < 0x7f) {
          out.push_back(ch);
        }
        break;
      case State::kEscape:
        if (c == '[') {
          state_ = State::kCsi;
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          state_ = State::kString;  // OSC, DCS, APC, PM, SOS: up to BEL or ESC backslash
        } else if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#' || c == '%') {
          state_ = State::kCharset;  // one more byte names the set
        } else {
          state_ = State::kText;  // a two-byte sequence such as ESC 7 or ESC M
        }
        break;
      case State::kCsi:
        if (c >= 0x40 && c <= 0x7e) state_ = State::kText;  // the final byte
        break;
      case State::kString:
        if (c == 0x07) {
          state_ = State::kText;
        } else if (c == 0x1b) {
          state_ = State::kStringEscape;
        }
        break;
      case State::kStringEscape:
        state_ = c == '\\' ? State::kText : State::kString;
        break;
      case State::kCharset:
        state_ = State::kText;
        break;
    }
  }
}

}  // namespace bench
