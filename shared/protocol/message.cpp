// The message envelope: {"type":...,"payload":...} to and from JSON text.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "protocol/json_parse.hpp"
#include "protocol/json_string.hpp"
#include "protocol/messages.hpp"
#include "protocol/raw_members.hpp"

namespace protocol {

std::string Encode(const Message& m) {
  std::string out;
  out.reserve(m.Type.size() + m.Payload.size() + 24);
  out += "{\"type\":";
  AppendQuoted(out, m.Type);
  if (!m.Payload.empty()) {
    out += ",\"payload\":";
    out += m.Payload;
  }
  out += '}';
  return out;
}

errs::Result<Message> Decode(std::string_view text) {
  // The parse checks the whole text; the members are then read off the text itself so that the
  // payload is kept exactly as the relay wrote it.
  unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  boost::json::value v;
  if (auto err = ParseJSON(text, &resource, v)) return err;
  if (!v.is_object()) {
    return errs::Error::New("message is " + std::string(KindName(v)) + ", not an object");
  }
  try {
    const std::vector<RawMember> members = ScanMembers(text);
    Message m;
    if (size_t i = PickMember(members, "type"); i < members.size()) {
      // The parsed object holds, under each name, the last value given for it: the one picked.
      const boost::json::value& type = v.get_object().at(members[i].key);
      if (type.is_string()) {
        m.Type.assign(type.get_string().data(), type.get_string().size());
      } else if (!type.is_null()) {
        return errs::Error::New("type is " + std::string(KindName(type)) + ", not a string");
      }
    }
    if (size_t i = PickMember(members, "payload"); i < members.size()) {
      m.Payload.assign(members[i].value);
    }
    return m;
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("cannot decode message: ") + e.what());
  }
}

}  // namespace protocol
