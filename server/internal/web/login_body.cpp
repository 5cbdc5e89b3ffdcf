#include "web/login_body.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "auth/totp.hpp"

namespace web {

errs::Result<LoginBody> ParseLoginBody(std::string_view body) {
  namespace json = boost::json;
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  const json::object* o = !ec && doc.is_object() ? &doc.get_object() : nullptr;
  const json::value* u = o ? o->if_contains("user") : nullptr;
  const json::value* p = o ? o->if_contains("password") : nullptr;
  if (!u || !p || !u->is_string() || !p->is_string() || u->get_string().empty() ||
      u->get_string().size() > kMaxUserName || p->get_string().size() > kMaxPassword) {
    return errs::Error::New("expected {\"user\": \"...\", \"password\": \"...\"}");
  }
  LoginBody out{std::string(u->get_string()), std::string(p->get_string()), std::nullopt};
  const json::value* c = o->if_contains("code");
  if (c == nullptr || c->is_null() || (c->is_string() && c->get_string().empty())) return out;
  if (!c->is_string() || c->get_string().size() > kMaxCode) {
    return errs::Error::New("the code is the 6 digits your authenticator app shows");
  }
  out.code = auth::ParseTotpCode(c->get_string());
  if (!out.code) return errs::Error::New("the code is the 6 digits your authenticator app shows");
  return out;
}

}  // namespace web
