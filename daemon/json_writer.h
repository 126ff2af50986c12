// JSON encoding of the control API's answers: compact, one line feed at the
// end, record members in declared order, absent optionals as null.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace vantelmoor::daemon {

// The health route's answer: {"ok":true}
struct OkObject {};

// An error answer: {"error":"..."}
struct ErrorObject {
  std::string error;
};

// Appends s as a JSON string literal: `"` and `\` escaped; \n \r \t \b \f in
// short form; other bytes below 0x20 as \u00xx; "<", ">", "&", U+2028 and
// U+2029 as \u escapes; every byte that is not part of valid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

std::string encodeJSON(const WireGuardStatus& status);
std::string encodeJSON(const OkObject& ok);
std::string encodeJSON(const ErrorObject& error);

}  // namespace vantelmoor::daemon
