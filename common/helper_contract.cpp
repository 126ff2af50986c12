/*
 * Builds the status line a helper prints and tests words against the fixed state words. The JSON
 * object is an ordered one, so members come out in the order of the assignments, and an absent
 * optional text is written as null.
 */
#include "common/helper_contract.h"

#include <nlohmann/json.hpp>

namespace vantelmoor::common {

namespace {

nlohmann::ordered_json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool isTunnelState(std::string_view word) {
  return word == kStateDisconnected || word == kStateConnecting || word == kStateConnected ||
         word == kStateDisconnecting || word == kStateError;
}

std::string helperStatusJson(const HelperStatus& status,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
  nlohmann::ordered_json j;
  j[std::string(kMemberConfigLoaded)] = status.configLoaded;
  j[std::string(kMemberConfigName)] = optionalText(status.configName);
  j[std::string(kMemberEndpoint)] = optionalText(status.endpoint);
  j[std::string(kMemberLatestHandshakeAt)] = optionalText(status.latestHandshakeAt);
  j[std::string(kMemberMeasuredAt)] = status.measuredAt;
  j[std::string(kMemberState)] = status.state;
  // An extra named like a status member overwrites that member in its place instead of adding a
  // second one.
  for (const auto& [name, value] : extra) j[name] = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vantelmoor::common
