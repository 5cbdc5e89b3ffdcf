// An "output" message's session and base64 text as they came, for forwarding without decoding
// the bytes: the relay only passes them on.
#include <boost/json/value.hpp>
#include <string>

#include "protocol/base64.hpp"
#include "protocol/json_parse.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

namespace json = boost::json;

// The string under key, by the rules the payload decoder follows: absent or null leaves it empty.
errs::Error stringMember(const json::object& object, std::string_view key, std::string_view& out) {
  const json::value* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return errs::Error::Wrap(
        key, errs::Error::New("expected a string, got " + std::string(KindName(*v))));
  }
  out = std::string_view(v->get_string().data(), v->get_string().size());
  return {};
}

}  // namespace

errs::Result<OutputText> ReadOutputText(const Message& m) {
  if (!m.parsed_) {
    // Not from Decode, or without a payload: the decoder's own answer, which is an error here.
    OutputPayload payload;
    if (auto err = m.ParsePayload(payload)) return err;
    return errs::Error::New("the output message was not decoded");
  }
  OutputText out;
  const json::value& payload = *m.parsed_;
  if (payload.is_null()) return out;
  if (!payload.is_object()) {
    return errs::Error::New("payload is " + std::string(KindName(payload)) + ", not an object");
  }
  const json::object& object = payload.get_object();
  errs::Error sessionErr = stringMember(object, "session", out.Session);
  errs::Error dataErr = stringMember(object, "data", out.Data);
  if (!dataErr) {
    auto form = Base64Check(out.Data);
    if (!form) {
      dataErr = errs::Error::Wrap("data", form.error());
    } else {
      out.Canonical = *form == Base64Form::Canonical;
    }
  }
  if (sessionErr) return sessionErr;
  if (dataErr) return dataErr;
  return out;
}

}  // namespace protocol
