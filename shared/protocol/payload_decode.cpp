// Decoding of the payload records from JSON: known keys are matched to fields (exactly, then
// without regard to case), unknown ones ignored, and a field with a bad value stays at zero.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/fields.hpp"
#include "protocol/json_parse.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

namespace json = boost::json;

// Declared ahead because the session list overload of decodeValue calls it for each object item,
// while its own definition reaches decodeValue through decodeField. The recursion ends one level
// down, as SessionInfo has only string fields.
template <class Record>
errs::Error decodeRecord(const json::object& object, Record& out);

errs::Error wrongKind(std::string_view expected, const json::value& v) {
  return errs::Error::New("expected " + std::string(expected) + ", got " +
                          std::string(KindName(v)));
}

errs::Error decodeValue(const json::value& v, std::string& out, unsigned flags) {
  if (!v.is_string()) return wrongKind("a string", v);
  const json::string& s = v.get_string();
  if ((flags & fields::kBase64) == 0) {
    out.assign(s.data(), s.size());
    return {};
  }
  // Decoded into a local first, so that out keeps its old value when the base64 turns out bad
  // partway through.
  std::string bytes;
  if (auto err = Base64Decode(s, bytes)) return err;
  out = std::move(bytes);
  return {};
}

errs::Error decodeValue(const json::value& v, int64_t& out, unsigned /*flags*/) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The parser turns only integers beyond the int64 range into uint64 values.
  if (v.is_uint64()) return errs::Error::New("integer out of range");
  // A number written with a fraction or exponent is parsed as a double, so 80.0 or 8e1 is refused
  // here even though its value is whole.
  return wrongKind("an integer", v);
}

errs::Error decodeValue(const json::value& v, std::optional<std::vector<SessionInfo>>& out,
                        unsigned /*flags*/) {
  if (!v.is_array()) return wrongKind("an array", v);
  const json::array& items = v.get_array();
  // Sized up front so that each session keeps the index of its JSON item. For
  // [{"name":"a"},null,5] the result has three sessions, the last two zeroed, and the error names
  // item 2; the null is no error.
  std::vector<SessionInfo> sessions(items.size());
  errs::Error first;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_null()) continue;
    errs::Error err = items[i].is_object() ? decodeRecord(items[i].get_object(), sessions[i])
                                           : wrongKind("an object", items[i]);
    if (err && !first) first = errs::Error::Wrap("item " + std::to_string(i), err);
  }
  // Stored even when an item failed, so the good sessions survive. An empty array gives an empty
  // list, not nullopt.
  out = std::move(sessions);
  return first;
}

// A missing key and a null value both leave the member as it was. A failure is recorded only if
// first is still unset, and the caller goes on to the next field either way.
template <class Record, class Member>
void decodeField(const json::object& object, Record& out,
                 const fields::Field<Record, Member>& field, errs::Error& first) {
  const json::value* v = FindMember(object, field.key);
  if (v == nullptr || v->is_null()) return;
  // The member's type picks the decodeValue overload, so a new kind of member needs an overload of
  // its own.
  errs::Error err = decodeValue(*v, out.*field.member, field.flags);
  if (err && !first) first = errs::Error::Wrap(field.key, err);
}

template <class Record>
errs::Error decodeRecord(const json::object& object, Record& out) {
  errs::Error first;
  // The fold runs in table order, not in the order of the JSON text. With
  // {"session":5,"machine_id":true} for an AttachPayload, the error returned is therefore the one
  // for machine_id.
  std::apply([&](const auto&... field) { (decodeField(object, out, field, first), ...); },
             fields::kFields<Record>);
  return first;
}

}  // namespace

// Does not reset out, so the caller must pass a zeroed record, as Message::ParsePayload does.
// After an exception, the fields decoded before it stay filled.
template <class Record>
errs::Error DecodePayload(const json::value& payload, Record& out) {
  if (payload.is_null()) return {};
  if (!payload.is_object()) {
    return errs::Error::New("payload is " + std::string(KindName(payload)) + ", not an object");
  }
  try {
    return decodeRecord(payload.get_object(), out);
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("cannot decode payload: ") + e.what());
  }
}

namespace {

template <class Record>
errs::Error parseRecord(std::string_view text, Record& out) {
  // Payloads are small: parse into a stack buffer and spill to the heap only for large ones.
  unsigned char buffer[4096];
  // Must be declared before payload: the parsed value lives in this memory and has to be destroyed
  // first. The record holds its own copies, so nothing in it points here after the return.
  json::monotonic_resource resource(buffer, sizeof buffer);
  auto payload = ParseJSON(text, &resource);
  if (!payload) return payload.error();
  return DecodePayload(*payload, out);
}

}  // namespace

// The template's body is visible only in this file, so each record needs its instantiation here
// for Message::ParsePayload to link. A new record also needs a kFields table and a
// ParsePayloadJSON overload.
template errs::Error DecodePayload(const json::value&, SessionInfo&);
template errs::Error DecodePayload(const json::value&, BridgeHelloPayload&);
template errs::Error DecodePayload(const json::value&, BridgeReadyPayload&);
template errs::Error DecodePayload(const json::value&, SessionListPayload&);
template errs::Error DecodePayload(const json::value&, SessionCreatePayload&);
template errs::Error DecodePayload(const json::value&, SessionClosePayload&);
template errs::Error DecodePayload(const json::value&, AttachPayload&);
template errs::Error DecodePayload(const json::value&, InputPayload&);
template errs::Error DecodePayload(const json::value&, OutputPayload&);
template errs::Error DecodePayload(const json::value&, ResizePayload&);

// Empty text, as in a message without a payload, fails in these overloads with "unexpected end of
// JSON input", whereas the text null succeeds and leaves out untouched.
errs::Error ParsePayloadJSON(std::string_view t, SessionInfo& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, BridgeHelloPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, BridgeReadyPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, SessionListPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, SessionCreatePayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, SessionClosePayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, AttachPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, InputPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, OutputPayload& out) {
  return parseRecord(t, out);
}
errs::Error ParsePayloadJSON(std::string_view t, ResizePayload& out) {
  return parseRecord(t, out);
}

}  // namespace protocol
