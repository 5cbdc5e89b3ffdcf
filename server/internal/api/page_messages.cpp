#include "api/page_messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "protocol/base64.hpp"
#include "protocol/json_string.hpp"

namespace api {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxIdentifier = 256;  // machine ids, session names

// "\"KEY\" TEXT", appended in steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" +
// std::string.
errs::Error fieldError(std::string_view key, std::string_view text) {
  std::string out = "\"";
  out += key;
  out += "\" ";
  out += text;
  return errs::Error::New(std::move(out));
}

errs::Error stringField(const json::object& o, std::string_view key, std::string& out,
                        bool required, std::size_t max) {
  const json::value* v = o.if_contains(key);
  // A null counts as absent. When the field is optional, out keeps the value it had and the call
  // succeeds.
  if (v == nullptr || v->is_null()) {
    if (required) return fieldError(key, "is missing");
    return {};
  }
  if (!v->is_string()) return fieldError(key, "must be a string");
  const json::string& s = v->get_string();
  // The limit is in bytes and inclusive, and is checked before copying: with a max of 256, 256
  // bytes pass and 257 are refused.
  if (s.size() > max) return fieldError(key, "is too long");
  out.assign(s.data(), s.size());
  return {};
}

errs::Error intField(const json::object& o, std::string_view key, int& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return fieldError(key, "is missing");
  std::int64_t n;
  // The parser stores a whole number that fits as int64, so 80 arrives here, while 80.0 is a
  // double and "80" a string, and both are refused. A null is refused too, but not as missing.
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<int>::max()) {
    n = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return fieldError(key, "must be a whole number");
  }
  // Without this check the cast below could change the value: 3000000000 fits int64 but not int.
  // Zero and negative numbers pass, so a caller that needs a positive size must check for it.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return fieldError(key, "is out of range");
  }
  out = static_cast<int>(n);
  return {};
}

// Starts with a comma, so the object must already hold a member. The key is written without
// escaping and has to be plain text; the value is quoted.
void appendKey(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  protocol::AppendQuoted(out, value);
}

// Leaves the object open, as in {"type":"reset","machine":"m1","session":"main", so that callers
// can add members before they close it.
std::string withKey(std::string_view type, const hub::ViewKey& key) {
  std::string out = "{\"type\":\"";
  out += type;
  out += '"';
  appendKey(out, "machine", key.machine);
  appendKey(out, "session", key.session);
  return out;
}

}  // namespace

errs::Result<PageRequest> ParsePageRequest(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return errs::Error::New("not valid JSON");
  if (!doc.is_object()) return errs::Error::New("a message must be a JSON object");
  const json::object& o = doc.get_object();
  PageRequest r;
  if (auto err = stringField(o, "type", r.type, true, 64)) return err;
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"open", Kind::Open},
      {"close", Kind::Close},
      {"input", Kind::Input},
      {"resize", Kind::Resize},
      {"take_size", Kind::TakeSize},
      {"session_create", Kind::SessionCreate},
      {"session_close", Kind::SessionClose},
  };
  bool known = false;
  for (const auto& [name, kind] : kinds) {
    if (r.type == name) {
      r.kind = kind;
      known = true;
    }
  }
  if (!known) return errs::Error::New("unknown message type");
  if (auto err = stringField(o, "machine", r.machine, true, kMaxIdentifier)) return err;
  switch (r.kind) {
    case Kind::Open:
    case Kind::Resize:
    case Kind::TakeSize:
      if (auto err = stringField(o, "session", r.session, true, kMaxIdentifier)) return err;
      if (auto err = intField(o, "cols", r.cols)) return err;
      if (auto err = intField(o, "rows", r.rows)) return err;
      break;
    case Kind::Close:
      if (auto err = stringField(o, "session", r.session, true, kMaxIdentifier)) return err;
      break;
    case Kind::Input: {
      if (auto err = stringField(o, "session", r.session, true, kMaxIdentifier)) return err;
      std::string b64;
      if (auto err = stringField(o, "data", b64, true, std::numeric_limits<std::size_t>::max())) {
        return err;
      }
      if (protocol::Base64Decode(b64, r.data)) {
        return errs::Error::New("\"data\" must be standard base64");
      }
      break;
    }
    case Kind::SessionCreate:
      if (auto err = stringField(o, "name", r.session, true, kMaxIdentifier)) return err;
      if (auto err = stringField(o, "command", r.command, false, 4096)) return err;
      break;
    case Kind::SessionClose:
      if (auto err = stringField(o, "name", r.session, true, kMaxIdentifier)) return err;
      break;
  }
  return r;
}

std::string RequestType(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !doc.is_object()) return {};
  const json::value* t = doc.get_object().if_contains("type");
  // The 64-byte limit matches the one in ParsePageRequest. An empty result stands for every case
  // in which no usable type was found.
  if (t == nullptr || !t->is_string() || t->get_string().size() > 64) return {};
  return std::string(t->get_string());
}

std::string HelloMessage(std::string_view user) {
  std::string out = "{\"type\":\"hello\"";
  appendKey(out, "user", user);
  return out + "}";
}

std::string MachinesMessage(const std::vector<hub::MachineView>& machines) {
  std::string out = "{\"type\":\"machines\",\"machines\":[";
  bool first = true;
  for (const auto& m : machines) {
    if (!first) out += ',';
    first = false;
    // Written by hand because the first member must not have the comma that appendKey puts in
    // front.
    out += "{\"id\":";
    protocol::AppendQuoted(out, m.id);
    appendKey(out, "name", m.name);
    out += ",\"online\":";
    out += m.online ? "true" : "false";
    appendKey(out, "hostname", m.hostname);
    appendKey(out, "os", m.os);
    appendKey(out, "version", m.version);
    out += ",\"last_seen\":";
    // A bare number or null, not a quoted string.
    out += m.lastSeen ? std::to_string(*m.lastSeen) : "null";
    out += ",\"sessions\":[";
    for (std::size_t i = 0; i < m.sessions.size(); ++i) {
      if (i > 0) out += ',';
      protocol::AppendQuoted(out, m.sessions[i]);
    }
    out += "]}";
  }
  return out + "]}";
}

std::string ResetMessage(const hub::ViewKey& key, std::optional<std::uint32_t> terminal) {
  std::string out = withKey("reset", key);
  if (terminal) out += ",\"terminal\":" + std::to_string(*terminal);
  return out + "}";
}

std::string OutputMessage(const hub::ViewKey& key, std::string_view base64) {
  std::string out = withKey("output", key);
  // The pieces added around the data come to 11 bytes, 9 before it and 2 after, so one reservation
  // covers the whole message.
  out.reserve(out.size() + base64.size() + 12);
  out += ",\"data\":\"";
  out += base64;  // standard base64 needs no escaping
  out += "\"}";
  return out;
}

std::string EndedMessage(const hub::ViewKey& key, std::string_view reason) {
  std::string out = withKey("ended", key);
  appendKey(out, "reason", reason);
  return out + "}";
}

std::string SizeMessage(const hub::ViewKey& key, int cols, int rows, bool yours) {
  std::string out = withKey("size", key);
  out += ",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows);
  out += yours ? ",\"yours\":true}" : ",\"yours\":false}";
  return out;
}

std::string ErrorMessage(std::string_view request, std::string_view machine,
                         std::string_view session, std::string_view text) {
  std::string out = "{\"type\":\"error\"";
  appendKey(out, "request", request);
  // An empty machine or session is left out rather than sent as "", while request is written even
  // when it is empty.
  if (!machine.empty()) appendKey(out, "machine", machine);
  if (!session.empty()) appendKey(out, "session", session);
  appendKey(out, "message", text);
  return out + "}";
}

}  // namespace api
