/*
 * Turns optional provider options into a complete settings value or one error text. Numeric keys
 * run through a table that pairs each with its maximum and a local variable, starting from the
 * defaults. The locals reach the settings only after the two TTL limits have been compared, and
 * the first unusable value ends the work.
 */
#include "cache_settings.h"

#include <limits>

namespace vantelmoor::dnsproxy::cache {

namespace {

// The value of key: VendorData's, else the top level's, else none.
const Options* valueOf(const Options& options, const char* key) {
  if (auto vendor = options.find("VendorData"); vendor != options.end() && vendor->is_object()) {
    // A key present in VendorData wins even when its value is unusable: the top level is then not
    // tried, and the caller reports the error.
    if (auto it = vendor->find(key); it != vendor->end()) return &*it;
  }
  if (auto it = options.find(key); it != options.end()) return &*it;
  return nullptr;
}

// A whole number from 0 to max, or none.
std::optional<std::uint64_t> wholeNumber(const Options& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0;
  }
  return std::nullopt;
}

}  // namespace

std::variant<CacheSettings, std::string> cacheSettingsFrom(const std::optional<Options>& options) {
  CacheSettings settings;
  // Options that are missing or not an object give the defaults, not an error.
  if (!options || !options->is_object()) return settings;
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
  struct Count {
    const char* key;
    std::uint64_t max;
    std::uint64_t* into;
  };
  std::uint64_t entries = settings.entries;
  std::uint64_t minTtl = 0;
  std::uint64_t maxTtl = static_cast<std::uint64_t>(settings.ttl.maxTtl.count());
  std::uint64_t staleMaxAge = static_cast<std::uint64_t>(settings.staleMaxAge.count());
  for (const Count& count :
       {Count{"cacheSize", kMaxCacheEntries, &entries}, Count{"cacheMinTtl", kMaxSeconds, &minTtl},
        Count{"cacheMaxTtl", kMaxSeconds, &maxTtl},
        Count{"cacheStaleMaxAge", kMaxSeconds, &staleMaxAge}}) {
    const Options* value = valueOf(*options, count.key);
    if (value == nullptr) continue;
    auto number = wholeNumber(*value, count.max);
    // A cacheSize of 10000001 ends here with "cacheSize must be a whole number from 0 to
    // 10000000".
    if (!number) {
      return std::string(count.key) + " must be a whole number from 0 to " +
             std::to_string(count.max);
    }
    *count.into = *number;
  }
  // Compared after the loop because either limit may be a default: a cacheMinTtl given alone is
  // still held against the default maximum. Equal limits pass.
  if (minTtl > maxTtl) return std::string("cacheMinTtl must not be above cacheMaxTtl");
  settings.entries = entries;
  settings.ttl.minTtl = std::chrono::seconds(minTtl);
  settings.ttl.maxTtl = std::chrono::seconds(maxTtl);
  settings.staleMaxAge = std::chrono::seconds(staleMaxAge);
  if (const Options* pad = valueOf(*options, "padQueries")) {
    // No conversion is made: 1 or "true" is an error.
    if (!pad->is_boolean()) return std::string("padQueries must be true or false");
    settings.padQueries = pad->get<bool>();
  }
  return settings;
}

}  // namespace vantelmoor::dnsproxy::cache
