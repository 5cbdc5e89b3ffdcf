// Encoding of the payload records to compact JSON, field by field in the order of their tables.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/fields.hpp"
#include "protocol/json_string.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

// Appends a record to the caller's string as one compact JSON object. Each public overload
// forwards to appendRecord, which walks the record's field table; appendField writes the separator
// and key, and the appendValue overload picked by the member's type writes the value. A session
// list leads back to appendRecord for its elements, so the template has to be declared ahead of
// that overload. Nothing clears the string: output lands after whatever it already holds.
template <class Record>
void appendRecord(std::string& out, const Record& record);

void appendValue(std::string& out, const std::string& value, unsigned flags) {
  if ((flags & fields::kBase64) == 0) {
    AppendQuoted(out, value);
    return;
  }
  // The offset is taken before the resize and the pointer after it, because growing the string may
  // move its buffer. The 2 extra bytes are the quotes: 3 bytes of input need 4 + 2 = 6.
  const size_t start = out.size();
  out.resize(start + Base64EncodedSize(value.size()) + 2);
  char* dst = out.data() + start;
  *dst++ = '"';
  dst = Base64Encode(dst, value);
  *dst = '"';
}

void appendValue(std::string& out, int64_t value, unsigned /*flags*/) {
  // The longest int64_t, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room and its error code is not needed.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

void appendValue(std::string& out, const std::optional<std::vector<SessionInfo>>& value,
                 unsigned /*flags*/) {
  // An absent list becomes null, a present one without elements becomes [].
  if (!value) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < value->size(); ++i) {
    if (i > 0) out += ',';
    appendRecord(out, (*value)[i]);
  }
  out += ']';
}

bool isEmpty(const std::string& value) {
  return value.empty();
}
bool isEmpty(int64_t value) {
  return value == 0;
}
// Only absence counts as empty here, so kOmitEmpty still lets a present list without elements
// through as [].
bool isEmpty(const std::optional<std::vector<SessionInfo>>& value) {
  return !value;
}

template <class Record, class Member>
void appendField(std::string& out, const Record& record, const fields::Field<Record, Member>& field,
                 bool& first) {
  const Member& value = record.*field.member;
  // Returns before first is touched, so a skipped leading field leaves no stray comma before the
  // next one.
  if ((field.flags & fields::kOmitEmpty) != 0 && isEmpty(value)) return;
  if (!first) out += ',';
  first = false;
  AppendQuoted(out, field.key);
  out += ':';
  appendValue(out, value, field.flags);
}

template <class Record>
void appendRecord(std::string& out, const Record& record) {
  static_assert(std::tuple_size_v<decltype(fields::kFields<Record>)> > 0,
                "the record needs a field table");
  out += '{';
  bool first = true;
  // A fold over the comma operator runs left to right, which keeps the table's order and lets the
  // fields share first.
  std::apply([&](const auto&... field) { (appendField(out, record, field, first), ...); },
             fields::kFields<Record>);
  out += '}';
}

}  // namespace

void AppendPayloadJSON(std::string& out, const SessionInfo& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const BridgeHelloPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const BridgeReadyPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const SessionListPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const SessionCreatePayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const SessionClosePayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const AttachPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const InputPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const OutputPayload& p) {
  appendRecord(out, p);
}
void AppendPayloadJSON(std::string& out, const ResizePayload& p) {
  appendRecord(out, p);
}

}  // namespace protocol
