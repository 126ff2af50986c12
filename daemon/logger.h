// The daemon's one process-wide logger: lines on standard error, each
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". When
// standard error is the systemd journal ($JOURNAL_STREAM), each line begins
// with its priority, "<3>" error, "<4>" warning, "<6>" information, before
// the date; anywhere else the lines carry no such prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/log_priority.h"

namespace vantelmoor::daemon {

// Writes one line (a line feed is added) at the given priority. Thread-safe;
// one write(2) per line. Line breaks inside message stay; in the journal
// every line of it carries the priority.
void logAt(common::LogPriority priority, std::string_view message);

// logAt with information, warning and error priority.
void logLine(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

// Writes the line as an error and ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Test hook: while set, every line's message (without the time prefix) is
// also handed to the sink. Pass nullptr to remove it.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace vantelmoor::daemon
