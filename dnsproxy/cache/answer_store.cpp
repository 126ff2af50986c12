/*
 * Entries live in a list ordered by use, and a map finds them through views of the keys inside
 * those list nodes. Lookups move an entry to the front, and evictions take from the back. bytes_
 * stays equal to the sum of charge() over the list, so an entry is subtracted before its sizes
 * change.
 */
#include "answer_store.h"

#include <utility>

namespace vantelmoor::dnsproxy::cache {

std::size_t AnswerStore::charge(const CacheEntry& entry) {
  return entry.key.size() + entry.answer.size() + entry.ttlOffsets.size() * 2 + kEntryOverhead;
}

CacheEntry* AnswerStore::find(const std::string& key, Clock::time_point now,
                              std::chrono::seconds keepExpired) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  auto it = found->second;
  // Exactly at the limit an entry still counts as kept: with a lifetime of 10 s and keepExpired of
  // 10 s it is returned at 20 s and dropped at 21 s. Callers can therefore get an expired entry.
  if (now > it->expiresAt + keepExpired) {
    erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  return &*it;
}

void AnswerStore::put(std::string key, Bytes answer, std::vector<std::uint16_t> ttlOffsets,
                      std::chrono::seconds lifetime, Clock::time_point now) {
  // Removing the old entry first keeps a replacement at the entry bound from evicting another key.
  // It is gone even if the new answer is then refused.
  if (auto found = index_.find(key); found != index_.end()) erase(found->second);
  const std::size_t cost =
      key.size() + answer.size() + ttlOffsets.size() * 2 + kEntryOverhead;  // as charge()
  if (maxEntries_ == 0 || cost > maxBytes_) return;
  std::list<CacheEntry>::iterator it;
  if (index_.size() >= maxEntries_ && !lru_.empty()) {
    // At the entry bound, every new answer evicts one: the least recently
    // used entry's list and map nodes (and its key's buffer) take the new
    // answer instead of being freed and allocated again.
    it = std::prev(lru_.end());
    bytes_ -= charge(*it);
    // Extract while the key's text is unchanged, since the map hashes and compares that text
    // through the view.
    auto node = index_.extract(std::string_view(it->key));
    it->key.assign(key);
    it->answer = std::move(answer);
    it->ttlOffsets = std::move(ttlOffsets);
    it->refreshing = false;
    it->staleUntil = {};
    lru_.splice(lru_.begin(), lru_, it);
    // The assignment may have moved or resized the key's buffer, so the view is taken anew.
    node.key() = std::string_view(it->key);
    node.mapped() = it;
    index_.insert(std::move(node));
  } else {
    lru_.emplace_front();
    it = lru_.begin();
    it->key = std::move(key);
    it->answer = std::move(answer);
    it->ttlOffsets = std::move(ttlOffsets);
    index_.emplace(it->key, it);
  }
  it->storedAt = now;
  it->expiresAt = now + lifetime;
  it->lifetime = lifetime;
  bytes_ += cost;
  evict();
}

void AnswerStore::clear() {
  index_.clear();
  lru_.clear();
  bytes_ = 0;
}

void AnswerStore::setBounds(std::size_t maxEntries, std::size_t maxBytes) {
  maxEntries_ = maxEntries;
  maxBytes_ = maxBytes;
  evict();
}

void AnswerStore::erase(std::list<CacheEntry>::iterator it) {
  bytes_ -= charge(*it);
  // The map's view points into the list node, so the map goes first.
  index_.erase(std::string_view(it->key));
  lru_.erase(it);
}

void AnswerStore::evict() {
  while (!lru_.empty() && (index_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    erase(std::prev(lru_.end()));
  }
}

}  // namespace vantelmoor::dnsproxy::cache
