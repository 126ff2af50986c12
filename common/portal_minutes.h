// How long a portal hole may stay open: the daemon's and vantelmoorctl's
// one rule for `portal open --minutes N`.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantelmoor::common {

inline constexpr int kPortalDefaultMinutes = 5;
inline constexpr int kPortalMaxMinutes = 15;

// The minutes asked for (nothing: the default), or the sentence that
// refuses them: whole minutes from 1 to kPortalMaxMinutes only.
inline std::variant<int, std::string> parsePortalMinutes(std::optional<std::string_view> text) {
  if (!text) return kPortalDefaultMinutes;
  int value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size() || value < 1 ||
      value > kPortalMaxMinutes) {
    return "A portal hole opens for 1 to " + std::to_string(kPortalMaxMinutes) +
           " whole minutes, not \"" + std::string(*text) + "\".";
  }
  return value;
}

}  // namespace vantelmoor::common
