// Reading what the relay sends a page: a text field of a message, a machine of its list online or
// showing a session, and base64 for the terminal bytes a message carries. Shared by the tests that
// play pages against real relays.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "protocol/base64.hpp"

namespace servetest {

// The field as text; empty when it is missing or not a string.
inline std::string Str(const boost::json::object& m, std::string_view key) {
  const boost::json::value* v = m.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline bool Online(const boost::json::object* machine) {
  return machine != nullptr && machine->at("online").as_bool();
}

// Whether the machine's session list names the session (online or not).
inline bool HasSession(const boost::json::object* machine, const std::string& name) {
  if (machine == nullptr) return false;
  for (const auto& s : machine->at("sessions").as_array()) {
    if (s.as_string() == name) return true;
  }
  return false;
}

inline std::string Base64(std::string_view bytes) {
  std::string out(protocol::Base64EncodedSize(bytes.size()), '\0');
  protocol::Base64Encode(out.data(), bytes);
  return out;
}

}  // namespace servetest
