#include "store/location.hpp"

#include <libpq-fe.h>

#include <memory>

namespace store {
namespace {

constexpr std::string_view kSQLite = "sqlite:";

bool isPostgres(std::string_view value) {
  return value.starts_with("postgres://") || value.starts_with("postgresql://");
}

// The URL rebuilt from what libpq read of it, without the password (libpq parses the URL; the
// rebuilt text is only ever shown).
std::string withoutPassword(const std::string& url) {
  char* why = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(url.c_str(), &why), &PQconninfoFree);
  if (why) PQfreemem(why);
  if (!opts) return "postgres://(unreadable URL)";
  std::string user, host, port, dbname;
  for (auto* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view k = o->keyword;
    if (k == "user") user = o->val;
    if (k == "host") host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
  }
  std::string out = "postgres://";
  if (!user.empty()) out += user + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  out += "/" + dbname;
  return out;
}

}  // namespace

errs::Result<Location> Location::Parse(std::string_view value) {
  if (value.starts_with(kSQLite)) {
    std::string path(value.substr(kSQLite.size()));
    if (path.empty())
      return errs::Error::New(
          "-store sqlite: needs a file's path, e.g. sqlite:/var/lib/vellicor-relay/relay.db");
    return Location{Engine::SQLite, std::move(path)};
  }
  if (isPostgres(value)) {
    std::string url(value);
    char* why = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &why);
    if (!opts) {
      // libpq's reason names the part it could not read, never the password's value.
      std::string reason = why ? why : "out of memory";
      if (why) PQfreemem(why);
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      return errs::Error::New("-store: not a PostgreSQL URL libpq can read: " + reason);
    }
    PQconninfoFree(opts);
    return Location{Engine::PostgreSQL, std::move(url)};
  }
  return errs::Error::New(
      "-store wants sqlite:PATH or a postgres:// (postgresql://) URL, e.g. "
      "postgres://relay@127.0.0.1:5432/relay");
}

std::string Location::Shown() const {
  if (engine == Engine::SQLite) return target;
  return withoutPassword(target);
}

}  // namespace store
