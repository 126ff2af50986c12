// One shard's kept answers: a map by cache key with least-recently-used
// order, bounded by entries and by bytes. Not thread-safe: one shard's
// thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "answer_rewrite.h"

namespace vantelmoor::dnsproxy::cache {

using Clock = std::chrono::steady_clock;

struct CacheEntry {
  std::string key;
  Bytes answer;  // as the upstream sent it (TTLs as received)
  std::vector<std::uint16_t> ttlOffsets;
  Clock::time_point storedAt;
  Clock::time_point expiresAt;
  std::chrono::seconds lifetime{0};
  bool refreshing = false;       // a prefetch is in flight for it
  Clock::time_point staleUntil;  // after a failed refresh: stale answers at once until then
};

class AnswerStore {
 public:
  // What an entry costs beyond its key and answer (list and map nodes,
  // offsets), for the byte bound.
  static constexpr std::size_t kEntryOverhead = 160;

  AnswerStore(std::size_t maxEntries, std::size_t maxBytes)
      : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // The entry for key, made the most recently used; nullptr when there is
  // none or it expired more than keepExpired ago (then it is dropped).
  CacheEntry* find(const std::string& key, Clock::time_point now, std::chrono::seconds keepExpired);
  // Keeps the answer under key (replacing any entry), then evicts the least
  // recently used entries beyond the bounds. An answer larger than the byte
  // bound alone is not kept.
  void put(std::string key, Bytes answer, std::vector<std::uint16_t> ttlOffsets,
           std::chrono::seconds lifetime, Clock::time_point now);
  void clear();
  void setBounds(std::size_t maxEntries, std::size_t maxBytes);

  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  static std::size_t charge(const CacheEntry& entry);
  void erase(std::list<CacheEntry>::iterator it);
  void evict();

  std::size_t maxEntries_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::list<CacheEntry> lru_;  // most recently used first
  // Keys are views of the entries' own keys (list nodes never move).
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> index_;
};

}  // namespace vantelmoor::dnsproxy::cache
