// What the bridge does with each message from the relay; on the handlers' executor.
#pragma once

#include "protocol/messages.hpp"
#include "relay/loop.hpp"
#include "relay/session_commands.hpp"

namespace relay {

void Dispatch(const protocol::Message& msg, SessionCommands& sessions, Loop& loop);

}  // namespace relay
