// Fuzzes the parsing of tmux's list of session names, checking that it works line by line and
// stops at an over-long line.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_input.hpp"
#include "tmux/session_list.hpp"

namespace {

using fuzz::Require;
using Sessions = std::vector<std::string>;

Sessions orEmpty(const std::optional<Sessions>& s) {
  return s ? *s : Sessions();
}

Sessions joined(Sessions a, const Sessions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto parsed = tmux::ParseSessionList(text);
  Require(!parsed || !parsed->empty(), "no bridge session is no list, never an empty one");
  for (const auto& name : orEmpty(parsed)) {
    Require(name.find('\n') == std::string::npos, "a name is one line");
  }

  // Cut after any line feed, the two halves give the whole list between them.
  const size_t cut = text.find('\n', text.size() / 2);
  if (cut != std::string_view::npos) {
    const auto head = tmux::ParseSessionList(text.substr(0, cut + 1));
    const auto tail = tmux::ParseSessionList(text.substr(cut + 1));
    Require(joined(orEmpty(head), orEmpty(tail)) == orEmpty(parsed), "lines parse on their own");
  }

  // A line at the length limit ends the list; one byte shorter it is an ordinary line. The
  // limit counts a carriage return as part of the line. Such lines cost far more than the rest,
  // so one input in sixteen (by hash) gets them, built in a buffer that is kept between runs.
  if (std::hash<std::string_view>()(text) % 16 != 0) return 0;
  const size_t head = cut == std::string_view::npos ? 0 : cut + 1;
  const bool withCR = size > 0 && (data[0] & 1) != 0;
  const auto before = orEmpty(tmux::ParseSessionList(text.substr(0, head)));
  static std::string input;
  for (size_t length : {tmux::MaxSessionLine - 1, tmux::MaxSessionLine}) {
    const size_t nameLength = length - 4 - (withCR ? 1 : 0);
    input.assign(text.substr(0, head));
    input += "tmb-";
    input.append(nameLength, 'x');
    if (withCR) input += '\r';
    input += '\n';
    input += text.substr(head);
    const auto got = orEmpty(tmux::ParseSessionList(input));
    if (length == tmux::MaxSessionLine) {
      Require(got == before, "a line at the limit and all after it are ignored");
    } else {
      Require(got.size() > before.size() && got[before.size()].size() == nameLength,
              "a line below the limit is listed");
    }
  }
  return 0;
}
