// Text on its way to a terminal. Anything a token holder can put into a
// record (a configuration's name, a helper's error text) reaches other
// users' terminals through vantelmoorctl, so every text vantelmoorctl
// prints, its own sentences that quote such text included, goes through one
// of these two functions, which share common/text_escape.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantelmoor::ctl {

// The text with every character a reader cannot see or that changes how
// text is shown (common::isHiddenOrControl: C0 and C1 controls, DEL,
// bidirectional and zero-width characters, ...) as a visible escape: "\xNN"
// for C0 and DEL (line feed and tab too: a value is one line), "\uNNNN" or
// "\UNNNNNNNN" for the others, "\xNN" for every byte that is not part of
// valid UTF-8. Other characters pass unchanged.
std::string terminalSafe(std::string_view text);

// A JSON value encoded by us, compact, on one line without its line feed:
// in strings (member names too) the characters terminalSafe escapes as \u
// escapes (surrogate pairs above U+FFFF), a byte that is not valid UTF-8 as
// \ufffd. Never the daemon's own bytes.
// The ordered form keeps the members in the order they came in.
std::string terminalJson(const nlohmann::json& value);
std::string terminalJson(const nlohmann::ordered_json& value);

}  // namespace vantelmoor::ctl
