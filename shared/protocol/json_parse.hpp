// Parsing with Boost.JSON for the decoders: error texts fit for a log line, names of value kinds,
// and the matching of JSON keys to field names.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "errs/errs.hpp"

namespace protocol {

// The options of every parse: invalid UTF-8 inside strings is accepted and kept.
boost::json::parse_options ParseOptions();

// Parses one JSON value, allocating from sp. Errors read like "syntax error at offset 7" or
// "unexpected end of JSON input".
errs::Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp);

// The error of a parse that failed at offset, worded as ParseJSON's.
errs::Error ParseError(boost::json::error_code ec, size_t offset);

// "a string", "a number", "an object"... for error texts.
std::string_view KindName(const boost::json::value& v);

// Whether two keys are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the member named key: an exact match if there is one, otherwise the last member
// whose name matches without regard to case; nullptr when there is none.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key);

}  // namespace protocol
