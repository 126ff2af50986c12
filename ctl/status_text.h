// How vantelmoorctl shows a status record to a person.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantelmoor::ctl {

// "12 s ago", "5 min ago", "3 h ago", "2 d ago" for an RFC 3339 UTC time
// ("2026-12-16T14:43:16Z", fractions of a second allowed) relative to
// nowSeconds (Unix time); the text itself when it is not such a time.
std::string handshakeAge(const std::string& rfc3339, std::int64_t nowSeconds);

// The record as aligned "label: value" lines (state, config, interface,
// endpoint, handshake, the DNS report when the record carries one (the daemon's
// ?include=dns while connected), last
// error); absent values as "-".
std::string statusBlock(const nlohmann::json& record, std::int64_t nowSeconds);

// The "portal" member ({"open":true,"closesAt":ms,...}) as one line: "closed",
// or until when it is open, what it lets through and who asked.
std::string portalText(const nlohmann::json& portal, std::int64_t nowSeconds);

// The record as one line for watch: local time, state, config, endpoint,
// handshake and, when there is one, the last error.
std::string statusLine(const nlohmann::json& record, std::int64_t nowSeconds);

// The list answer ({"configs":[{"name":...,"active":...}]}) as one line a
// configuration, "* " before the active one and "  " before the others;
// names through terminalSafe. None when the answer is not such a list.
std::optional<std::string> configListText(const nlohmann::json& answer);

}  // namespace vantelmoor::ctl
