// The schema as a list of steps. PRAGMA user_version counts the steps a database has had; opening
// it applies the missing ones in one transaction, so a newer relay opens an older database, and a
// database from a newer relay is refused rather than misread.
#pragma once

#include <cstddef>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

// How many steps this relay knows.
std::size_t SchemaSteps();

// Brings the database to step `upTo` (all known steps by default).
errs::Error Migrate(Database& db, std::size_t upTo = SchemaSteps());

// The database's PRAGMA user_version.
errs::Result<std::size_t> SchemaVersion(Database& db);

}  // namespace store
