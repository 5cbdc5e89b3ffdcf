// Texts of the WebSocket layer's failures as the bridge reports them.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace relay {

// "websocket: close 1000 (normal): reason"; the name is left out for unnamed codes, and the
// reason with its ": " when the relay gave none.
std::string CloseErrorText(int code, std::string_view reason);

// Whether a close frame may carry the code: 1000-1003, 1007-1013 and 3000-4999. (The WebSocket
// layer itself refuses the rest below 3000, 1014 included, before this is asked.)
bool IsValidCloseCode(int code);

// The reason sent with close 1002 when a read failed on a malformed frame ("reserved opcode",
// "invalid close code"); empty when the failure is not one of those.
std::string_view ProtocolErrorReason(const boost::system::error_code& ec);

}  // namespace relay
