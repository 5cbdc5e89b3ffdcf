#include "web/login_body.hpp"

#include <openssl/crypto.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace web {

std::optional<Credentials> ParseLoginBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  const boost::json::object* o = !ec && doc.is_object() ? &doc.get_object() : nullptr;
  const boost::json::value* u = o ? o->if_contains("user") : nullptr;
  const boost::json::value* p = o ? o->if_contains("password") : nullptr;
  if (!u || !p || !u->is_string() || !p->is_string() || u->get_string().empty() ||
      u->get_string().size() > kMaxUserName || p->get_string().size() > kMaxPassword) {
    return std::nullopt;
  }
  Credentials out{std::string(u->get_string()), std::string(p->get_string())};
  // The parsed copy of the password goes as soon as it has been taken.
  boost::json::string& kept = const_cast<boost::json::value*>(p)->get_string();
  OPENSSL_cleanse(kept.data(), kept.size());
  return out;
}

}  // namespace web
