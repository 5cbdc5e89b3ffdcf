// Where the relay's accounts are kept, as the -store option names it: `sqlite:PATH` (a file, the
// default being relay.db in the data folder) or a PostgreSQL URL, `postgres://...` or
// `postgresql://...`, which libpq reads (user, password, host, port, database and parameters).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "store/connection.hpp"

namespace store {

struct Location {
  Engine engine = Engine::SQLite;
  std::string target;  // the file's path, or the URL as given

  static Location File(const std::filesystem::path& path) {
    return {Engine::SQLite, path.string()};
  }
  // Refuses anything else, with the forms it takes; the refusal never repeats a password.
  static errs::Result<Location> Parse(std::string_view value);

  // For logs and errors: the path, or the URL without its password.
  std::string Shown() const;
};

}  // namespace store
