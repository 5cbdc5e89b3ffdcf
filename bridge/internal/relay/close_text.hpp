// Texts of the WebSocket layer's failures as the bridge reports them.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// "websocket: close 1000 (normal): reason"; the name is left out for unnamed codes, and the
// reason with its ": " when the relay gave none.
std::string CloseErrorText(int code, std::string_view reason);

}  // namespace relay
