// The relay's side of the wire in fault tests: the messages a test sends, and reading the ones the
// bridge sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin/relay.hpp"

namespace faults {

std::string AttachMessage(const std::string& session, int cols = 0, int rows = 0);
std::string InputMessage(const std::string& session, const std::string& data);
std::string ResizeMessage(const std::string& session, int cols, int rows);
std::string SessionCreateMessage(const std::string& name);

// The bare session names of a "bridge_hello" message; nothing when text is not one.
std::optional<std::vector<std::string>> HelloSessions(std::string_view text);

// The data of an "output" message for the session; nothing when text is not one.
std::optional<std::string> OutputData(std::string_view text, std::string_view session);

// Reads the connection's first message, which must be the hello; its session names, sorted.
std::optional<std::vector<std::string>> ReadHello(standin::Conn& conn,
                                                  std::chrono::milliseconds timeout);

// Reads messages until at least one output message of the session arrived and its output, taken
// together, shows text; false after the time-out. Other messages are skipped.
bool OutputShows(standin::Conn& conn, std::string_view session, std::string_view text,
                 std::chrono::milliseconds timeout);

// The largest N of the marker followed by decimal digits N in text; -1 when there is none.
long LargestNumberAfter(std::string_view text, std::string_view marker);

}  // namespace faults
