// Log priorities for the systemd journal. A service's standard error that
// systemd connects to the journal is named by $JOURNAL_STREAM ("DEV:INODE"
// of that stream, see sd-daemon(3)); a line written there may begin with
// "<N>", the syslog priority the journal records for it. Anywhere else (a
// terminal, a file, a pipe) lines carry no prefix and stay as they were.
#pragma once

#include <string>
#include <string_view>

namespace vantelmoor::common {

enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Whether fd is the stream that journalStream ("DEV:INODE", decimal, as
// systemd sets $JOURNAL_STREAM) names. False for a null, empty or malformed
// text and for a descriptor that fstat(2) cannot describe.
bool isJournalStream(const char* journalStream, int fd);

// Whether standard error is the journal's stream: decided once per process,
// at the first call, from $JOURNAL_STREAM. Thread-safe.
bool stderrIsJournal();

// "<3>", "<4>", "<6>" or "<7>" when standard error is the journal, else "".
std::string_view journalPrefix(LogPriority priority);

// text with journalPrefix(priority) before each of its lines (every line
// ends at a line feed; a last line without one is prefixed too). Unchanged
// when standard error is not the journal.
std::string withJournalPrefix(LogPriority priority, std::string_view text);

}  // namespace vantelmoor::common
