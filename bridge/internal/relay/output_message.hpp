// The "output" message that carries what a session's terminal drew.
#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace relay {

inline std::string OutputMessage(std::string_view session, std::string_view data) {
  std::string msg;
  msg.reserve(protocol::OutputMessageSize(session, data.size()));
  protocol::AppendOutputMessage(msg, session, data);
  return msg;
}

}  // namespace relay
