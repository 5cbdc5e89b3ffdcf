// Every text the relay's command line prints, built without printing anything.
#pragma once

#include <ctime>
#include <span>
#include <string>

#include "store/machines.hpp"
#include "store/users.hpp"

namespace relaycli {

// "vellicor-relay v0.5.1\n"
std::string VersionText();

// The commands, the rules for names and the default data folder.
std::string UsageText();

// One row per user: NAME and MACHINES (how many they own), under a header.
std::string UserTable(std::span<const store::User> users);

// One row per machine: NAME, OWNER, LAST SEEN (UTC, or "never") and ONLINE, under a header.
// `online` is whether a machine's bridge is connected now; without a running relay to ask, every
// machine is "offline".
// The machines with their last sighting, and whether they are online as of `now` (Unix seconds).
std::string MachineTable(std::span<const store::Machine> machines, std::int64_t now);

}  // namespace relaycli
