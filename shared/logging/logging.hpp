// Log lines on standard error ("2024/05/01 13:45:07 text") and console text on standard output.
// Both are thread-safe; tests may redirect either to a sink of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logging {

// Writes one time-stamped line to standard error; a line feed is added.
void Log(std::string_view text);

// Writes text to standard output exactly as given and flushes it.
void Out(std::string_view text);

// The time stamp that starts every log line, for the local time now, with its trailing space.
std::string Timestamp();

// Receives each whole log line (time stamp included, line feed excluded) instead of standard
// error, or standard output text; an empty function restores the default.
using Sink = std::function<void(std::string_view)>;
void SetLogSink(Sink sink);
void SetOutSink(Sink sink);

}  // namespace logging
