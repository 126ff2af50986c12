// The answer cache's and the padding's settings, and how the provider
// configuration names them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "answer_rewrite.h"
#include "platform.h"

namespace vantelmoor::dnsproxy::cache {

struct CacheSettings {
  // Answers kept at most, all shards together (0: no cache).
  std::size_t entries = 0;
  // Lifetimes: positive and negative answers clamped to [minTtl, maxTtl];
  // SERVFAIL kept for servfailTtl.
  TtlRules ttl;
  // How long after its expiry an answer may still be given when the
  // upstream fails (0: never).
  std::chrono::seconds staleMaxAge{3600};
  // Every upstream query padded to a multiple of 128 bytes.
  bool padQueries = false;

  // Fixed by the product; tests shorten them.
  // An expired answer goes out when the upstream has not answered this long.
  std::chrono::milliseconds staleAnswerAfter{1800};
  // The TTL of every record of a stale answer.
  std::uint32_t staleTtl = 30;
  // After a failed refresh, stale answers go out at once (no upstream
  // query) for this long.
  std::chrono::seconds staleRetryAfter{30};

  bool operator==(const CacheSettings&) const = default;
};

inline constexpr std::size_t kMaxCacheEntries = 10'000'000;
// Bytes a cache may hold: this much per entry on average.
inline constexpr std::size_t kBytesPerEntry = 1024;

// The settings from the provider configuration: "cacheSize" (entries),
// "cacheMinTtl", "cacheMaxTtl", "cacheStaleMaxAge" (seconds) and
// "padQueries" (true or false), each taken from VendorData when there,
// else from the top level; absent keys keep the defaults. Or why a value
// is unusable.
std::variant<CacheSettings, std::string> cacheSettingsFrom(const std::optional<Options>& options);

}  // namespace vantelmoor::dnsproxy::cache
