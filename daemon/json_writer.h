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

// The record's ten members, always the same for every client.
std::string encodeJSON(const WireGuardStatus& status);

// Members a client may ask for beside the ten (GET /v1/wireguard/status
// ?include=dns), written after them so that the ten stay byte for byte.
struct RecordExtras {
  // "dns": {"method":…,"routing":"full"|"split","domains":[…]} while the
  // state is connected and the helper reported it, else null.
  bool dns = false;
};
std::string encodeJSON(const WireGuardStatus& status, const RecordExtras& extras);

// The extras a request's query asks for: "include=" with a comma-separated
// list (several include= add up); names it does not know are ignored.
RecordExtras extrasFromQuery(std::string_view query);
std::string encodeJSON(const OkObject& ok);
std::string encodeJSON(const ErrorObject& error);

}  // namespace vantelmoor::daemon
