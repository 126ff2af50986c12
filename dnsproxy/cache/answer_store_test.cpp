// The kept answers of one shard: least recently used eviction by entries
// and by bytes, replacement, expiry, and the accounting behind both bounds.
#include "answer_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantelmoor::dnsproxy::cache {
namespace {

using std::chrono::seconds;

const Clock::time_point kNow = Clock::now();

Bytes answerOf(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// The keys still kept, asked in the given order (each ask makes the entry
// the most recently used, as a hit does).
std::vector<std::string> kept(AnswerStore& store, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (store.find(key, kNow, seconds(0)) != nullptr) out.push_back(key);
  }
  return out;
}

std::size_t costOf(const std::string& key, std::size_t answer) {
  return key.size() + answer + AnswerStore::kEntryOverhead;
}

TEST(AnswerStoreTest, AtTheEntryBoundTheLeastRecentlyUsedMakesRoom) {
  AnswerStore store(3, 1 << 20);
  // Keys longer than a short string's inline room, so reused buffers count.
  const std::vector<std::string> keys = {"first.example.test/1/1", "second.example.test/1/1",
                                         "third.example.test/1/1"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    store.put(keys[i], answerOf(40 + i, static_cast<std::uint8_t>(i)), {2}, seconds(60), kNow);
  }
  ASSERT_NE(store.find(keys[0], kNow, seconds(0)), nullptr);  // first is now the most recent

  for (int round = 0; round < 3; ++round) {
    // Each new answer takes the place of the least recently used one.
    const std::string key = "new-" + std::to_string(round) + ".example.test/28/1";
    store.put(key, answerOf(100, 0xAB), {2, 40}, seconds(30), kNow);
    EXPECT_EQ(store.size(), 3u);
    const CacheEntry* entry = store.find(key, kNow, seconds(0));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key, key);
    EXPECT_EQ(entry->answer, answerOf(100, 0xAB));
    EXPECT_EQ(entry->ttlOffsets, (std::vector<std::uint16_t>{2, 40}));
    EXPECT_EQ(entry->expiresAt, kNow + seconds(30));
    EXPECT_FALSE(entry->refreshing);
  }
  // second and third went first (least recently used), then first.
  EXPECT_EQ(kept(store, keys), std::vector<std::string>{});
  std::size_t expectedBytes = 0;
  for (int round = 0; round < 3; ++round) {
    expectedBytes += costOf("new-0.example.test/28/1", 100) + 4;
  }
  EXPECT_EQ(store.bytes(), expectedBytes);
}

TEST(AnswerStoreTest, AnEvictedEntryLeavesNoTrace) {
  AnswerStore store(2, 1 << 20);
  store.put("a.example.test/1/1", answerOf(10, 1), {}, seconds(60), kNow);
  store.put("b.example.test/1/1", answerOf(10, 2), {}, seconds(60), kNow);
  CacheEntry* b = store.find("b.example.test/1/1", kNow, seconds(0));
  ASSERT_NE(b, nullptr);
  b->refreshing = true;
  b->staleUntil = kNow + seconds(5);
  store.find("a.example.test/1/1", kNow, seconds(0));  // b is now the oldest
  store.put("c.example.test/1/1", answerOf(10, 3), {}, seconds(60), kNow);
  EXPECT_EQ(store.find("b.example.test/1/1", kNow, seconds(0)), nullptr);
  const CacheEntry* c = store.find("c.example.test/1/1", kNow, seconds(0));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->refreshing);
  EXPECT_EQ(c->staleUntil, Clock::time_point{});
  EXPECT_EQ(c->answer, answerOf(10, 3));
}

TEST(AnswerStoreTest, TheByteBoundEvictsAsManyAsItTakes) {
  const std::string small1 = "s1.example.test/1/1", small2 = "s2.example.test/1/1";
  const std::string big = "big.example.test/16/1";
  AnswerStore store(100, costOf(small1, 100) + costOf(small2, 100) + 10);
  store.put(small1, answerOf(100, 1), {}, seconds(60), kNow);
  store.put(small2, answerOf(100, 2), {}, seconds(60), kNow);
  EXPECT_EQ(store.size(), 2u);
  store.put(big, answerOf(150, 3), {}, seconds(60), kNow);  // room only once both are gone
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.bytes(), costOf(big, 150));
  // Larger than the bound alone: not kept, and nothing else is lost.
  store.put("huge.example.test/16/1", answerOf(1000, 4), {}, seconds(60), kNow);
  EXPECT_EQ(kept(store, {big, "huge.example.test/16/1"}), std::vector<std::string>{big});
}

TEST(AnswerStoreTest, ReplacingAKeyKeepsOneEntryAndTheRightCount) {
  AnswerStore store(2, 1 << 20);
  const std::string key = "same.example.test/1/1";
  store.put(key, answerOf(10, 1), {}, seconds(60), kNow);
  store.put("other.example.test/1/1", answerOf(10, 2), {}, seconds(60), kNow);
  store.put(key, answerOf(30, 9), {}, seconds(60), kNow);  // at the bound, replacing itself
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.bytes(), costOf(key, 30) + costOf("other.example.test/1/1", 10));
  const CacheEntry* entry = store.find(key, kNow, seconds(0));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->answer, answerOf(30, 9));
}

TEST(AnswerStoreTest, AnEntryExpiredLongerThanAskedIsDropped) {
  AnswerStore store(4, 1 << 20);
  const std::string key = "old.example.test/1/1";
  store.put(key, answerOf(10, 1), {}, seconds(10), kNow);
  EXPECT_NE(store.find(key, kNow + seconds(15), seconds(10)), nullptr);  // stale, still kept
  EXPECT_EQ(store.find(key, kNow + seconds(21), seconds(10)), nullptr);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::cache
