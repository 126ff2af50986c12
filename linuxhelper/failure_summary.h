// Turns the chatter of a failed child program (wg, wireguard-go, a hook)
// into one sentence for the user.
#pragma once

#include <string>
#include <string_view>

namespace vantelmoor::linuxhelper {

// The sentence for a failed `wg setconf` of `tunnelName`, from its standard
// error and output: the first line that says what went wrong (see
// firstRelevantLine), prefixed with "WireGuard rejected the configuration: "
// when wg refused the file and "Failed to bring up WireGuard interface NAME: "
// otherwise. Key material that wg quotes in its message is left out. The
// sentence starts with a capital, ends with a full stop and is at most a few
// hundred bytes long. `howItEnded` (e.g. "wg exited with status 1") stands in
// when no line says more.
std::string summarizeWgFailure(std::string_view tunnelName, std::string_view stderrText,
                               std::string_view stdoutText, std::string_view howItEnded);

// The first line of `text` worth showing, without a leading "wg: " or the
// shell's "bash: line N: "; empty when none. Skipped: blank lines, warnings
// (wg's "Warning: AllowedIP has nonzero host part"), wg's "Configuration
// parsing error" trailer after the real message, and wireguard-go's banner
// and "INFO:" lines.
std::string firstRelevantLine(std::string_view text);

// `s` with its first letter capitalised and a full stop added when it does not
// already end in ".", "!" or "?".
std::string asSentence(std::string s);

}  // namespace vantelmoor::linuxhelper
