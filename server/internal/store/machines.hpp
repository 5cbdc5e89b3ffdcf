// The machines table. Each call is one statement; callers that need more hold a Transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

struct Machine {
  std::string id;  // stable, 32 hex digits
  std::string name;
  std::string owner;
  std::optional<std::int64_t> lastSeen;  // Unix seconds; nothing before its bridge first came
  std::int64_t created = 0;
  bool online = false;  // as the serving relay last recorded it (see Store::StillOnline)
};

// Fails with `machine "NAME" already exists` for a taken name.
errs::Error InsertMachine(Database& db, std::string_view name, std::string_view owner,
                          std::string_view tokenDigest, std::int64_t now);

// Fails with `no machine "NAME"`.
errs::Error DeleteMachine(Database& db, std::string_view name);

errs::Result<std::vector<Machine>> SelectMachines(Database& db);

// The machine whose token has this SHA-256, and the stored digest, or nothing.
struct MachineWithDigest {
  Machine machine;
  std::string tokenDigest;
};
errs::Result<std::optional<MachineWithDigest>> SelectMachineByDigest(Database& db,
                                                                     std::string_view digest);

// Records that the machine's bridge was seen at `when`.
errs::Error UpdateLastSeen(Database& db, std::string_view name, std::int64_t when);

// Records that the machine's bridge connected (online) or went away, at `when`.
errs::Error UpdatePresence(Database& db, std::string_view name, bool online, std::int64_t when);

// Moves last_seen of every online machine to `when`.
errs::Error TouchOnline(Database& db, std::int64_t when);

// Marks every machine offline, as a relay does when it starts.
errs::Error ClearOnline(Database& db);

// The machine's owner, or nothing for an unknown machine.
errs::Result<std::optional<std::string>> SelectOwner(Database& db, std::string_view machine);

}  // namespace store
