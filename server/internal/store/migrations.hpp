// The schema as a list of steps, one list for both engines. The database counts the steps it has
// had (SQLite's PRAGMA user_version, a vellicor_schema table in PostgreSQL); opening it applies
// the missing ones in one transaction, so a newer relay opens an older database, and a database
// from a newer relay is refused rather than misread.
#pragma once

#include <cstddef>
#include <string>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

// How many steps this relay knows.
std::size_t SchemaSteps();

// A step's SQL as the engine takes it (steps count from 0).
std::string SchemaStep(Engine engine, std::size_t step);

// Brings the database to step `upTo` (all known steps by default).
errs::Error Migrate(Database& db, std::size_t upTo = SchemaSteps());

// How many steps the database has had.
errs::Result<std::size_t> SchemaVersion(Database& db);

}  // namespace store
