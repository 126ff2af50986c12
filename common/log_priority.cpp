/*
 * Decides whether standard error is the journal's stream and, if it is, marks log lines with their
 * priority. withJournalPrefix asks journalPrefix, which relies on the answer stderrIsJournal
 * keeps; an empty prefix means the text goes out unchanged.
 */
#include "log_priority.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace vantelmoor::common {

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  const char* devEnd = text.data() + colon;
  const char* end = text.data() + text.size();
  const auto d = std::from_chars(text.data(), devEnd, dev);
  const auto i = std::from_chars(devEnd + 1, end, ino);
  // Each number must use up its whole part: in "12:34x" the second stops before the "x", so the
  // text is refused.
  if (colon == 0 || d.ec != std::errc{} || d.ptr != devEnd || i.ec != std::errc{} || i.ptr != end ||
      colon + 1 == text.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool stderrIsJournal() {
  // Later changes to the variable or to descriptor 2 do not alter the answer.
  static const bool kJournal = isJournalStream(std::getenv("JOURNAL_STREAM"), 2);
  return kJournal;
}

std::string_view journalPrefix(LogPriority priority) {
  if (!stderrIsJournal()) return {};
  switch (priority) {
    case LogPriority::kError:
      return "<3>";
    case LogPriority::kWarning:
      return "<4>";
    case LogPriority::kInfo:
      return "<6>";
    case LogPriority::kDebug:
      return "<7>";
  }
  return {};
}

std::string withJournalPrefix(LogPriority priority, std::string_view text) {
  const std::string_view prefix = journalPrefix(priority);
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + prefix.size() * 2);
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart) out.append(prefix);
    out.push_back(c);
    // The prefix waits for the next character, so "a\nb\n" gets two and none follows the last line
    // feed.
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace vantelmoor::common
