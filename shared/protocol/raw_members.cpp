// A scanner over valid JSON that finds where each member of an object starts and ends.
#include "protocol/raw_members.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "protocol/json_parse.hpp"

namespace protocol {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// text[i] is the opening quote; returns the index just past the closing one.
size_t skipString(std::string_view text, size_t i) {
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

// Returns the index just past the value that starts at text[i].
size_t skipValue(std::string_view text, size_t i) {
  if (text[i] == '"') return skipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return i;
}

// The name in a quoted key token; escapes are rare, so only then is the JSON parser involved.
std::string unescapeKey(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  boost::json::value v;
  if (ParseJSON(token, {}, v) || !v.is_string()) return {};
  return std::string(v.get_string());
}

}  // namespace

std::vector<RawMember> ScanMembers(std::string_view text) {
  std::vector<RawMember> members;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return members;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = skipString(text, i);
    std::string key = unescapeKey(text.substr(i, keyEnd - i));
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the colon
    const size_t valueEnd = skipValue(text, i);
    members.push_back({std::move(key), text.substr(i, valueEnd - i)});
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

size_t PickMember(const std::vector<RawMember>& members, std::string_view key) {
  size_t exact = members.size(), folded = members.size();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) exact = i;
    if (EqualFold(members[i].key, key)) folded = i;
  }
  return exact != members.size() ? exact : folded;
}

}  // namespace protocol
