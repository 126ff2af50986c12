// The daemon's one process-wide logger: lines on standard error, each
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantelmoor::daemon {

// Writes one line (a line feed is added). Thread-safe; one write(2) per line.
void logLine(std::string_view message);

// Writes the line and ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Test hook: while set, every line's message (without the time prefix) is
// also handed to the sink. Pass nullptr to remove it.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace vantelmoor::daemon
