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
  if (now > it->expiresAt + keepExpired) {
    erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  return &*it;
}

void AnswerStore::put(std::string key, Bytes answer, std::vector<std::uint16_t> ttlOffsets,
                      std::chrono::seconds lifetime, Clock::time_point now) {
  if (auto found = index_.find(key); found != index_.end()) erase(found->second);
  CacheEntry entry;
  entry.key = std::move(key);
  entry.answer = std::move(answer);
  entry.ttlOffsets = std::move(ttlOffsets);
  entry.storedAt = now;
  entry.expiresAt = now + lifetime;
  entry.lifetime = lifetime;
  const std::size_t cost = charge(entry);
  if (maxEntries_ == 0 || cost > maxBytes_) return;
  lru_.push_front(std::move(entry));
  index_.emplace(lru_.front().key, lru_.begin());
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
  index_.erase(std::string_view(it->key));
  lru_.erase(it);
}

void AnswerStore::evict() {
  while (!lru_.empty() && (index_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    erase(std::prev(lru_.end()));
  }
}

}  // namespace vantelmoor::dnsproxy::cache
