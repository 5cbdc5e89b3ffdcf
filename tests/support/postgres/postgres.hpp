// A throwaway PostgreSQL for tests: its own cluster in a temporary folder, on 127.0.0.1 and a
// port of its own, with trust authentication, stopped by its postmaster's pid with SIGINT (a
// fast shutdown). Run as root, the cluster belongs to the postgres user (initdb refuses root).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "errs/errs.hpp"

namespace support {

class Postgres {
 public:
  // Why there is no PostgreSQL to start here (its binaries are missing), or empty.
  static std::string Missing();
  // A new cluster, started.
  static errs::Result<std::unique_ptr<Postgres>> Start();
  // One cluster for the whole test program, started on first use and stopped at its end; null
  // with the reason in *why when it cannot be had.
  static Postgres* Shared(std::string* why);

  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // A new, empty database: its URL (postgres://postgres@127.0.0.1:PORT/NAME).
  errs::Result<std::string> NewDatabase();
  // The server stopped (its connections cut), and started again on the same port and data.
  errs::Error Stop();
  errs::Error Resume();
  bool Running() const { return pid_ > 0; }
  unsigned short Port() const { return port_; }

 private:
  Postgres() = default;
  errs::Error launch();

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace support
