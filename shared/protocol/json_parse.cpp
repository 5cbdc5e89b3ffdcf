// Boost.JSON parsing behind error values, and key matching for the decoders.
#include "protocol/json_parse.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <string>

namespace protocol {

boost::json::parse_options ParseOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  return options;
}

errs::Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp) {
  try {
    boost::json::parser parser(sp, ParseOptions());
    parser.reset(sp);  // the value too, not only the parser's own stack
    boost::json::error_code ec;
    const size_t consumed = parser.write(text.data(), text.size(), ec);
    if (ec) return ParseError(ec, consumed);
    return parser.release();
  } catch (const std::exception& e) {
    // Only allocation failures and limits of the parser end up here.
    return errs::Error::New(std::string("cannot parse JSON: ") + e.what());
  }
}

errs::Error ParseError(boost::json::error_code ec, size_t offset) {
  if (ec == boost::json::error::incomplete) return errs::Error::New("unexpected end of JSON input");
  return errs::Error::New(ec.message() + " at offset " + std::to_string(offset));
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "an integer";
    case boost::json::kind::double_:
      return "a float";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const boost::json::value* FindMember(const boost::json::object& object, std::string_view key) {
  // The parser keeps one member per name (with the last value given for it), so an exact match
  // is unique. Among spellings differing in case, order is that of their first appearance.
  if (const auto* exact = object.if_contains(key)) return exact;
  const boost::json::value* found = nullptr;
  for (const auto& member : object) {
    if (EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

}  // namespace protocol
