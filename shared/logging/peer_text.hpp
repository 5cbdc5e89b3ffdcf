// Text that a peer supplied (the relay, a proxy, tmux), made safe for a log line or the console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// The most of a peer's text that is shown; the rest is cut with a visible mark.
inline constexpr std::size_t maxPeerText = 256;

// text with control characters (C0, DEL, C1) and bytes that are not UTF-8 written as escapes
// ("\n", "\x1b", "\u0085", "\xff"), and cut after maxPeerText bytes with " [... N more bytes]".
// A piece can thus neither forge a line, nor drive the terminal that shows it, nor flood the
// log. Plain text comes out as it went in; so do backslashes, so that a name an error text
// already quotes is not escaped twice.
std::string PeerText(std::string_view text);

// Appends text to out with its control characters and non-UTF-8 bytes escaped as PeerText does,
// nothing cut: the last guard of a line that must stay one line.
void AppendControlsEscaped(std::string& out, std::string_view text);

}  // namespace logging
