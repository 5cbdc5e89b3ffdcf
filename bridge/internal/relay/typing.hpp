// Keystrokes and window sizes as an attached terminal takes them, on the connection's event loop:
// the same whether they come straight from the reader or after other work of their session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "relay/terminal.hpp"

namespace relay {

// Queues data as keystrokes of the session's terminal; a failure is logged.
std::function<void(Terminal&)> TypeKeys(std::string session, std::string data);

// Sets the window size of the session's terminal; a failure is logged.
std::function<void(Terminal&)> SetSize(std::string session, int64_t cols, int64_t rows);

}  // namespace relay
