// The members of a JSON object as they stand in the text, so that a member's value can be kept
// byte for byte (a message's "payload" is passed on as written).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace protocol {

struct RawMember {
  std::string key;         // the unescaped name
  std::string_view value;  // the value's text, a view into the scanned text
};

// The members of the object that text holds, in order, duplicates included. The text must be a
// JSON object already known to be valid (surrounding whitespace allowed).
std::vector<RawMember> ScanMembers(std::string_view text);

// The index of the member named key: the last exact match, otherwise the last match without
// regard to ASCII case; members.size() when there is none.
size_t PickMember(const std::vector<RawMember>& members, std::string_view key);

}  // namespace protocol
