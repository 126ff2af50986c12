// Text from the daemon on its way to a terminal. Anything a token holder
// can put into a record (a configuration's name, a helper's error text)
// reaches other users' terminals through vantelmoorctl, so every such text
// goes through one of these two functions before it is printed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantelmoor::ctl {

// The text with every C0 control character, DEL, ESC included, as a
// visible "\xNN" escape (line feed and tab too: a value is one line), every
// C1 control character (U+0080 to U+009F) as "\u00NN", and every byte that
// is not part of valid UTF-8 as "\xNN". Other characters pass unchanged.
std::string terminalSafe(std::string_view text);

// A JSON value encoded by us, compact, on one line without its line feed:
// control characters inside strings as \u escapes (C0, DEL and C1 alike),
// invalid UTF-8 replaced by U+FFFD. Never the daemon's own bytes.
std::string terminalJson(const nlohmann::json& value);

}  // namespace vantelmoor::ctl
