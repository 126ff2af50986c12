// The system's texts for errno values and signals.
#pragma once

#include <string>

namespace vantelmoor::common {

// The C library's description of err, as strerror gives it ("Permission
// denied"; "Unknown error N" for a value it does not know). Thread-safe.
std::string errnoText(int err);

// The same starting lower-case ("permission denied"), for error texts that
// continue a sentence; words written in capitals throughout ("I/O error")
// are kept. "errno N" for a value the C library does not know.
std::string errnoTextLower(int err);

// The C library's description of signal sig, starting lower-case ("killed");
// "signal N" for one it does not know.
std::string signalTextLower(int sig);

// text with its first letter lower-cased when the second is lower case too.
std::string lowerFirst(std::string text);

}  // namespace vantelmoor::common
