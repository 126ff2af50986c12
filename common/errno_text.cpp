/*
 * Turns errno and signal numbers into text through C library lookups that return null for unknown
 * numbers, for which a numbered text is built.
 */
#include "errno_text.h"

#include <string.h>

namespace vantelmoor::common {

std::string lowerFirst(std::string text) {
  // "Permission denied" becomes "permission denied"; "I/O error" stays, as its second character is
  // no lower-case letter.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string errnoText(int err) {
  const char* d = ::strerrordesc_np(err);  // thread-safe, unlike strerror
  return d != nullptr ? std::string(d) : "Unknown error " + std::to_string(err);
}

std::string errnoTextLower(int err) {
  const char* d = ::strerrordesc_np(err);
  return d != nullptr ? lowerFirst(d) : "errno " + std::to_string(err);
}

std::string signalTextLower(int sig) {
  const char* d = ::sigdescr_np(sig);
  return d != nullptr ? lowerFirst(d) : "signal " + std::to_string(sig);
}

}  // namespace vantelmoor::common
