// Copies one store into another, empty one (a SQLite file into PostgreSQL, typically): users with
// their password hashes and second factors, machines with their token digests and ids, sign-ins
// and the audit trail, in one transaction on the target, so that a failure leaves it as empty as
// it was. Machines arrive offline: the relay serving the copy marks them as their bridges come.
#pragma once

#include <cstddef>
#include <string>

#include "errs/errs.hpp"
#include "store/location.hpp"

namespace store {

struct CopyCounts {
  std::size_t users = 0, machines = 0, signIns = 0, auditEvents = 0;
};

// The source must be at this relay's schema (as a read-only command wants it); the target is
// migrated, and refused if it holds any user, machine, sign-in or audit event.
errs::Result<CopyCounts> CopyStore(const Location& from, const Location& to);

}  // namespace store
