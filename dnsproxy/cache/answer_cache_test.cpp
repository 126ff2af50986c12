// The answer cache on an event loop the test pumps, in front of a fake
// upstream the test answers, with a clock the test moves.
#include "answer_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/dns_builder.h"
#include "testing/fake_resolver.h"

namespace vantelmoor::dnsproxy::cache {
namespace {

using testing::answerFlags;
using testing::dnsMessage;
using testing::get32;
using testing::queryWith;
using testing::Rr;
using namespace std::chrono_literals;

constexpr std::uint16_t kA = 1;
const std::string kName = "www.example.test";
const std::vector<std::string> kUrls{"https://127.0.0.1/dns-query"};

Bytes query(std::uint16_t id, const std::string& name = kName) {
  return queryWith(id, name, kA, {});
}
Bytes answer(std::uint16_t id, std::uint32_t ttl, const std::string& name = kName) {
  return dnsMessage(id, answerFlags(0), name, kA, {Rr{name, kA, ttl}});
}
// The ID is the first two bytes, high byte first: 0xBE, 0xEF gives 0xBEEF.
std::uint16_t idOf(const Bytes& m) { return static_cast<std::uint16_t>(m[0] << 8 | m[1]); }
// The TTL of the one answer record of answer(): the last 10 bytes are TTL,
// RDLENGTH and the address.
std::uint32_t ttlOf(const Bytes& m) { return get32(m, m.size() - 10); }

class AnswerCacheTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so use() already has a cache and an
  // upstream to work with.
  AnswerCacheTest() { use(settingsWith(100)); }
  // Queries a test leaves unanswered hold the cache's resolver, which holds
  // the fake upstream.
  ~AnswerCacheTest() override { upstream_->dropPending(); }

  static CacheSettings settingsWith(std::size_t entries) {
    CacheSettings settings;
    settings.entries = entries;
    return settings;
  }
  // Wraps the same upstream again, through the same cache. A change of URLs posts the clearing of
  // the in-flight table to the loop, and the pump carries that out before the test goes on.
  void use(const CacheSettings& settings, const std::vector<std::string>& urls = kUrls) {
    resolver_ = cache_->wrap(upstream_, settings, urls);
    pump();
  }

  // Runs whatever is ready on the loop.
  void pump() {
    // poll() stops the loop when it runs out of work, and a stopped loop runs nothing more until
    // restart().
    io_->restart();
    io_->poll();
  }

  // Asks and pumps; the slot holds the result once there is one.
  using Slot = std::shared_ptr<std::optional<QueryResult>>;
  // The query is made outside the loop, so the resolver posts it there, and a hit is posted once
  // more for its completion. One poll() runs both, so a hit is in the slot on return, while a
  // query waiting for the upstream leaves it empty. The callback shares the slot, since it may run
  // long after this returns.
  Slot ask(Bytes message) {
    auto slot = std::make_shared<std::optional<QueryResult>>();
    resolver_->query(std::move(message), [slot](QueryResult result) {
      EXPECT_FALSE(slot->has_value()) << "completed twice";
      *slot = std::move(result);
    });
    pump();
    return slot;
  }
  // n counts upstream queries from 0 in the order they were issued. The answer is given outside
  // the loop, so the resolver posts it back, and the waiting slots fill only in the pump.
  void reply(std::size_t n, Bytes message) {
    ASSERT_TRUE(upstream_->answer(n, std::move(message)));
    pump();
  }
  // Asks once and answers upstream with a TTL: the name is kept.
  void keep(std::uint32_t ttl) {
    // The name must not be fresh in the cache: the check on issued() fails on a hit. Tests also
    // use this to prove that an earlier answer was dropped.
    const std::size_t n = upstream_->issued();
    auto slot = ask(query(1));
    ASSERT_EQ(upstream_->issued(), n + 1);
    reply(n, answer(1, ttl));
    ASSERT_TRUE(slot->has_value() && (*slot)->answer);
  }

  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  Clock::time_point now_ = Clock::time_point{} + 24h;
  // The clock reads now_ at each call, so adding to now_ ages the entries without sleeping; the
  // stale timer still runs on real time. io_ is declared first because the cache keeps only a
  // plain pointer to it, so it has to be destroyed later.
  std::shared_ptr<AnswerCache> cache_ = AnswerCache::create({io_}, [this] { return now_; });
  std::shared_ptr<testing::FakeResolver> upstream_ = std::make_shared<testing::FakeResolver>();
  std::shared_ptr<Resolver> resolver_;
};

TEST_F(AnswerCacheTest, AHitHasTheClientsIdAndSpellingAndItsTtlsCountDown) {
  auto first = ask(query(1));
  ASSERT_EQ(upstream_->issued(), 1u);
  EXPECT_FALSE(first->has_value());
  reply(0, answer(1, 300));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->answer, answer(1, 300));  // the upstream's answer as it came

  now_ += 100s;
  auto hit = ask(query(0xBEEF, "WWW.Example.TEST"));
  ASSERT_TRUE(hit->has_value() && (*hit)->answer);
  EXPECT_EQ(upstream_->issued(), 1u);
  const Bytes& got = *(*hit)->answer;
  EXPECT_EQ(idOf(got), 0xBEEF);
  const Bytes asked = query(0xBEEF, "WWW.Example.TEST");
  // Past the 12-byte header, the question must come back in the client's own spelling, not in that
  // of the query that was sent upstream.
  EXPECT_TRUE(std::equal(asked.begin() + 12, asked.end(), got.begin() + 12));
  EXPECT_EQ(ttlOf(got), 200u);

  now_ += 199s;
  auto last = ask(query(2));
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ(ttlOf(*(*last)->answer), 1u);
  now_ += 1s;  // expired
  // The hit at 299 s had 1 s of 300 left, so it already started a prefetch. This query finds the
  // entry expired and joins that flight, which is why the count is 2 and not 3.
  ask(query(3));
  EXPECT_EQ(upstream_->issued(), 2u);
  EXPECT_EQ(cache_->totals().hits, 2u);
}

// The listeners' hit path: what query() would answer from memory at once,
// and nothing else (a miss, an uncacheable query, an answer due for its
// refresh, which query() then starts, an expired one, no cache).
TEST_F(AnswerCacheTest, AnswersAtOnceOnlyAFreshHitThatNeedsNoRefresh) {
  EXPECT_EQ(cache_->answerAtOnce(query(1)), std::nullopt);
  keep(100);
  now_ += 10s;
  auto hit = cache_->answerAtOnce(query(0xBEEF, "WWW.Example.TEST"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(idOf(*hit), 0xBEEF);
  const Bytes asked = query(0xBEEF, "WWW.Example.TEST");
  EXPECT_TRUE(std::equal(asked.begin() + 12, asked.end(), hit->begin() + 12));
  EXPECT_EQ(ttlOf(*hit), 90u);
  EXPECT_EQ(cache_->totals().hits, 1u);
  EXPECT_EQ(cache_->answerAtOnce(dnsMessage(1, 0x0100, kName, kA, {Rr{kName}})), std::nullopt);
  EXPECT_EQ(cache_->answerAtOnce(query(2, "other.example.test")), std::nullopt);

  now_ += 80s;  // the last tenth
  EXPECT_EQ(cache_->answerAtOnce(query(3)), std::nullopt);
  EXPECT_EQ(upstream_->issued(), 1u);
  auto viaQuery = ask(query(3));
  ASSERT_TRUE(viaQuery->has_value() && (*viaQuery)->answer);
  EXPECT_EQ(upstream_->issued(), 2u);  // the refresh
  auto whileRefreshing = cache_->answerAtOnce(query(4));
  ASSERT_TRUE(whileRefreshing);
  EXPECT_EQ(ttlOf(*whileRefreshing), 10u);
  EXPECT_EQ(cache_->totals().hits, 3u);

  now_ += 10s;  // expired
  EXPECT_EQ(cache_->answerAtOnce(query(5)), std::nullopt);
  reply(1, answer(3, 100));
  EXPECT_TRUE(cache_->answerAtOnce(query(6)));
  CacheSettings padOnly;
  padOnly.padQueries = true;
  use(padOnly);
  EXPECT_EQ(cache_->answerAtOnce(query(7)), std::nullopt);
}

TEST_F(AnswerCacheTest, WhatIsKeptAndForHowLong) {
  // The record's own TTL is 3600 and its minimum 60, so the negative cases show that the 60 is
  // what counts.
  const Rr soa{"example.test", 6, 3600, testing::soaData(60)};
  struct Case {
    const char* name;
    Bytes reply;
    std::chrono::seconds keptFor;  // 0: not kept
  };
  const Case cases[] = {
      {"NXDOMAIN: the SOA minimum", dnsMessage(1, answerFlags(3), kName, kA, {}, {soa}), 60s},
      {"NODATA: the SOA minimum", dnsMessage(1, answerFlags(0), kName, kA, {}, {soa}), 60s},
      {"SERVFAIL: 5 s", dnsMessage(1, answerFlags(2), kName, kA, {}), 5s},
      {"TC: never", dnsMessage(1, answerFlags(0) | 0x0200, kName, kA, {Rr{kName}}), 0s},
      {"REFUSED: never", dnsMessage(1, answerFlags(5), kName, kA, {}), 0s},
      {"unparsable: never", Bytes{0, 1, 0x81, 0x80, 0, 1, 0, 1}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ends by answering once more, which may keep its reply again. Without the
    // flush the next case would start with a hit and never reach the upstream.
    cache_->flush();
    pump();
    const std::size_t n = upstream_->issued();
    auto slot = ask(query(1));
    reply(n, c.reply);
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->answer, c.reply);
    if (c.keptFor > 0s) {
      now_ += c.keptFor / 2;  // (before the last tenth, which would prefetch)
      auto hit = ask(query(2));
      EXPECT_EQ(upstream_->issued(), n + 1);
      ASSERT_TRUE(hit->has_value());
      EXPECT_EQ(idOf(*(*hit)->answer), 2);
      // Adds the rest, so that integer division loses nothing: 5 s is split into 2 and 3. At
      // exactly the lifetime the entry counts as expired, and the next query goes upstream.
      now_ += c.keptFor - c.keptFor / 2;
    }
    ask(query(3));
    EXPECT_EQ(upstream_->issued(), n + 2);
    reply(n + 1, c.reply);
  }
}

// The lifetime is clamped, and so is every TTL a client is given: the
// answer that is kept and every hit from it.
TEST_F(AnswerCacheTest, NoTtlHandedOutIsAboveTheMaximum) {
  CacheSettings settings = settingsWith(100);
  settings.ttl.minTtl = 60s;
  settings.ttl.maxTtl = 86400s;
  use(settings);
  struct Case {
    const char* name;
    std::uint32_t upstreamTtl;
    std::uint32_t given;  // to the first asker
  };
  const Case cases[] = {
      {"far above the maximum", 2147483645u, 86400u},
      {"top bit set: counts as 0, kept for the minimum", 0x80000001u, 0u},
      {"within the bounds: unchanged", 3000u, 3000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_->flush();
    pump();
    const std::size_t n = upstream_->issued();
    auto first = ask(query(1));
    reply(n, answer(1, c.upstreamTtl));
    ASSERT_TRUE(first->has_value() && (*first)->answer);
    EXPECT_EQ(ttlOf(*(*first)->answer), c.given);
    now_ += 30s;
    auto hit = ask(query(2));
    EXPECT_EQ(upstream_->issued(), n + 1);
    ASSERT_TRUE(hit->has_value() && (*hit)->answer);
    EXPECT_EQ(ttlOf(*(*hit)->answer), c.given > 30 ? c.given - 30 : 0u);
  }
}

TEST_F(AnswerCacheTest, IdenticalQueriesInFlightShareOneUpstreamQuery) {
  std::vector<Slot> slots;
  // Odd IDs ask with another spelling, which must map to the same key. Nothing is answered yet, so
  // the 99 later queries all join the first one's flight.
  for (std::uint16_t id = 0; id < 100; ++id)
    slots.push_back(ask(query(id, id % 2 ? "WWW.example.test" : kName)));
  ASSERT_EQ(upstream_->issued(), 1u);
  reply(0, answer(0, 300));
  for (std::uint16_t id = 0; id < 100; ++id) {
    ASSERT_TRUE(slots[id]->has_value() && (*slots[id])->answer) << id;
    const Bytes& got = *(*slots[id])->answer;
    EXPECT_EQ(idOf(got), id);
    // Byte 12 is the length of the first label and byte 13 its first letter, so this tells the two
    // spellings apart.
    EXPECT_EQ(got[13], id % 2 ? 'W' : 'w');
  }
  // An error reaches every one of them.
  slots.clear();
  // A name never kept, so there is no stale answer to hide the error.
  for (std::uint16_t id = 0; id < 3; ++id) slots.push_back(ask(query(id, "other.test")));
  ASSERT_EQ(upstream_->issued(), 2u);
  ASSERT_TRUE(upstream_->fail(1, DoHError{DoHError::Kind::kTransport, "connection refused"}));
  pump();
  for (const auto& slot : slots) {
    ASSERT_TRUE(slot->has_value());
    EXPECT_TRUE((*slot)->error);
  }
}

TEST_F(AnswerCacheTest, AHitInTheLastTenthRefreshesTheEntryOnce) {
  keep(100);
  // A prefetch needs ten times the time left to be at most the lifetime: at 89 s that is 110
  // against 100, at 90 s it is 100 against 100.
  now_ += 89s;
  ask(query(2));
  EXPECT_EQ(upstream_->issued(), 1u);  // 11 s left: not yet
  now_ += 1s;
  auto hit = ask(query(3));
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ(ttlOf(*(*hit)->answer), 10u);
  EXPECT_EQ(upstream_->issued(), 2u);  // the prefetch
  // The entry is marked as refreshing, so these are plain hits, although the prefetch is still
  // unanswered.
  ask(query(4));
  ask(query(5));
  EXPECT_EQ(upstream_->issued(), 2u);  // once per entry
  reply(1, answer(3, 100));
  // The refreshed answer was stored at 90 s and is read at 140 s, which leaves 50 s of its 100.
  now_ += 50s;  // past the first answer's lifetime: the refreshed one answers
  auto later = ask(query(6));
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ(ttlOf(*(*later)->answer), 50u);
  EXPECT_EQ(upstream_->issued(), 2u);
  EXPECT_EQ(cache_->totals().prefetches, 1u);
}

TEST_F(AnswerCacheTest, AnExpiredAnswerGoesOutWhenTheUpstreamFailsUntilTheMaxAge) {
  CacheSettings settings = settingsWith(100);
  settings.staleMaxAge = 3600s;
  use(settings);
  keep(10);
  now_ += 20s;
  // Expired 10 s ago, but no refresh has failed yet, so the query waits for the upstream instead
  // of getting the stale answer at once.
  auto stale = ask(query(2));
  ASSERT_EQ(upstream_->issued(), 2u);
  EXPECT_FALSE(stale->has_value());
  ASSERT_TRUE(upstream_->fail(1, DoHError{DoHError::Kind::kTransport, "connection refused"}));
  pump();
  ASSERT_TRUE(stale->has_value() && (*stale)->answer);
  EXPECT_EQ(idOf(*(*stale)->answer), 2);
  EXPECT_EQ(ttlOf(*(*stale)->answer), 30u);

  // Within the retry pause: at once, without asking upstream.
  now_ += 10s;
  // The failure at 20 s started the pause. This query at 30 s has to fall inside it and the one at
  // 60 s after it, so the default staleRetryAfter must be more than 10 s and at most 40 s.
  auto again = ask(query(3));
  ASSERT_TRUE(again->has_value() && (*again)->answer);
  EXPECT_EQ(ttlOf(*(*again)->answer), 30u);
  EXPECT_EQ(upstream_->issued(), 2u);

  // A SERVFAIL is a failure too, and does not replace the kept answer.
  now_ += 30s;
  auto servfail = ask(query(4));
  ASSERT_EQ(upstream_->issued(), 3u);
  reply(2, dnsMessage(4, answerFlags(2), kName, kA, {}));
  ASSERT_TRUE(servfail->has_value() && (*servfail)->answer);
  EXPECT_EQ(ttlOf(*(*servfail)->answer), 30u);

  // Past the max age: nothing stale any more.
  now_ += 3600s;
  // The clock is at 3660 s and the entry expired at 10 s, so it is 3650 s past expiry, over the
  // limit of 3600.
  auto tooOld = ask(query(5));
  ASSERT_EQ(upstream_->issued(), 4u);
  ASSERT_TRUE(upstream_->fail(3, DoHError{DoHError::Kind::kTransport, "connection refused"}));
  pump();
  ASSERT_TRUE(tooOld->has_value());
  EXPECT_TRUE((*tooOld)->error);
  // One each for the failed refresh, the query within the pause, and the SERVFAIL.
  EXPECT_EQ(cache_->totals().stale, 3u);
}

TEST_F(AnswerCacheTest, AnExpiredAnswerGoesOutWhenTheUpstreamIsSlowAndTheRefreshGoesOn) {
  CacheSettings settings = settingsWith(100);
  settings.staleAnswerAfter = 0ms;
  use(settings);
  keep(10);
  now_ += 20s;
  auto slot = ask(query(2));
  for (int i = 0; i < 100 && !slot->has_value(); ++i) pump();  // the timer, already due
  ASSERT_TRUE(slot->has_value() && (*slot)->answer);
  EXPECT_EQ(ttlOf(*(*slot)->answer), 30u);
  // The stale answer completed the client but not the flight: upstream query 1 is still open. Its
  // reply must refresh the entry without completing the slot a second time, which ask() checks.
  ASSERT_EQ(upstream_->pending(), std::vector<std::size_t>{1});
  reply(1, answer(2, 300));  // the refresh, kept
  auto fresh = ask(query(3));
  ASSERT_TRUE(fresh->has_value());
  EXPECT_EQ(ttlOf(*(*fresh)->answer), 300u);
  EXPECT_EQ(upstream_->issued(), 2u);
}

TEST_F(AnswerCacheTest, FlushedOnRequestAndWhenTheUpstreamChanges) {
  keep(300);
  // The bounds are set again, but equal URLs leave the kept answers alone.
  use(settingsWith(100));  // same URLs: kept
  ask(query(2));
  EXPECT_EQ(upstream_->issued(), 1u);
  use(settingsWith(100), {"https://elsewhere.test/dns-query"});
  keep(300);
  EXPECT_EQ(upstream_->issued(), 2u);
  cache_->flush();
  pump();
  keep(300);
  EXPECT_EQ(upstream_->issued(), 3u);
}

TEST_F(AnswerCacheTest, UncacheableQueriesGoUnchangedAndNoCacheMeansTheUpstreamItself) {
  // A query that carries an answer record gets no cache key, so both rounds go upstream and
  // neither reply is kept.
  Bytes withRecord = dnsMessage(1, 0x0100, kName, kA, {Rr{kName}});
  for (int i = 0; i < 2; ++i) {
    auto slot = ask(withRecord);
    reply(static_cast<std::size_t>(i), answer(1, 300));
    EXPECT_TRUE(slot->has_value());
  }
  EXPECT_EQ(upstream_->messages().back(), withRecord);
  EXPECT_EQ(upstream_->issued(), 2u);
  // Default settings ask for neither entries nor padding, so no wrapper is made and the very same
  // object comes back.
  EXPECT_EQ(cache_->wrap(upstream_, CacheSettings{}, kUrls), upstream_);
}

TEST_F(AnswerCacheTest, PaddedQueriesAndNoOptForAClientThatSentNone) {
  CacheSettings settings = settingsWith(100);
  settings.padQueries = true;
  use(settings);
  auto slot = ask(query(1));
  ASSERT_EQ(upstream_->issued(), 1u);
  const Bytes sent = upstream_->messages().front();
  EXPECT_EQ(sent.size() % kPaddingBlock, 0u);
  // Byte 11 is the low byte of the header's count of additional records, which was 0 in the
  // client's query.
  EXPECT_EQ(sent[11], 1);  // an OPT record
  reply(0, dnsMessage(1, answerFlags(0), kName, kA, {Rr{kName}}, {}, {testing::optRecord()}));
  ASSERT_TRUE(slot->has_value());
  // The OPT record is taken out before the answer is kept, so the later hit lacks it too.
  // Comparing with answer(1, 300) relies on Rr's default TTL being 300.
  EXPECT_EQ((*slot)->answer, answer(1, 300));  // no OPT record
  auto hit = ask(query(2));
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->answer, answer(2, 300));
}

// Runs whatever is ready on the loop.
void pumpLoop(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Asks on the loop's own thread, as the relays do, and runs the loop; the
// slot holds the result once there is one.
std::shared_ptr<std::optional<QueryResult>> askOnLoop(boost::asio::io_context& io,
                                                      Resolver& resolver, Bytes message) {
  auto slot = std::make_shared<std::optional<QueryResult>>();
  boost::asio::post(io, [&resolver, slot, message = std::move(message)]() mutable {
    resolver.query(std::move(message), [slot](QueryResult result) { *slot = std::move(result); });
  });
  pumpLoop(io);
  return slot;
}

// Two loops, as two shards: the bound is the cache's, not a share per
// loop, and a name kept through one loop is a hit on the other.
TEST(AnswerCacheLoopsTest, OneBoundForEveryLoopAndANameKeptOnOneIsAHitOnTheOther) {
  auto a = std::make_shared<boost::asio::io_context>();
  auto b = std::make_shared<boost::asio::io_context>();
  const Clock::time_point now = Clock::time_point{} + 24h;
  auto cache = AnswerCache::create({a, b}, [now] { return now; });
  auto upstream = std::make_shared<testing::FakeResolver>();
  CacheSettings settings;
  settings.entries = 3;
  auto resolver = cache->wrap(upstream, settings, kUrls);
  pumpLoop(*a);
  pumpLoop(*b);
  const auto askOn = [&](boost::asio::io_context& io, Bytes message) {
    return askOnLoop(io, *resolver, std::move(message));
  };
  const std::vector<std::string> names = {"a.example.test", "b.example.test", "c.example.test"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto slot = askOn(*a, query(1, names[i]));
    ASSERT_TRUE(upstream->answer(i, answer(1, 300, names[i])));
    pumpLoop(*a);
    ASSERT_TRUE(slot->has_value() && (*slot)->answer);
  }
  EXPECT_EQ(cache->totals().entries, 3u);
  for (const auto& name : names) {
    auto hit = askOn(*b, query(7, name));
    ASSERT_TRUE(hit->has_value()) << name;
    EXPECT_EQ((*hit)->answer, answer(7, 300, name));
  }
  EXPECT_EQ(upstream->issued(), 3u);
  EXPECT_EQ(cache->totals().hits, 3u);
  upstream->dropPending();
}

// Identical queries in flight on two loops at once share one upstream
// query; the answer reaches each asker on its own loop, with its own ID.
TEST(AnswerCacheLoopsTest, IdenticalQueriesInFlightOnTwoLoopsShareOneUpstreamQuery) {
  auto a = std::make_shared<boost::asio::io_context>();
  auto b = std::make_shared<boost::asio::io_context>();
  const Clock::time_point now = Clock::time_point{} + 24h;
  auto cache = AnswerCache::create({a, b}, [now] { return now; });
  auto upstream = std::make_shared<testing::FakeResolver>();
  CacheSettings settings;
  settings.entries = 100;
  auto resolver = cache->wrap(upstream, settings, kUrls);
  const auto askOn = [&](boost::asio::io_context& io, Bytes message) {
    return askOnLoop(io, *resolver, std::move(message));
  };
  struct Case {
    const char* name;
    Bytes reply;  // to the first asker's query (ID 1)
  };
  const Case cases[] = {
      {"kept", answer(1, 300, "x.example.test")},
      {"not keepable (SERVFAIL is, REFUSED is not)",
       dnsMessage(1, answerFlags(5), "x.example.test", kA, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache->flush();
    const std::size_t n = upstream->issued();
    auto first = askOn(*a, query(1, "x.example.test"));
    std::vector<std::shared_ptr<std::optional<QueryResult>>> others;
    for (std::uint16_t id = 2; id < 12; ++id) {
      others.push_back(askOn(id % 2 == 0 ? *b : *a, query(id, "X.example.TEST")));
    }
    EXPECT_EQ(upstream->issued(), n + 1);
    ASSERT_TRUE(upstream->answer(n, c.reply));
    pumpLoop(*a);
    ASSERT_TRUE(first->has_value() && (*first)->answer);
    EXPECT_EQ(*(*first)->answer, c.reply);
    // b's askers are answered on b's loop, not on a's.
    for (std::size_t i = 0; i < others.size(); i += 2) EXPECT_FALSE(others[i]->has_value());
    pumpLoop(*b);
    for (std::size_t i = 0; i < others.size(); ++i) {
      const std::uint16_t id = static_cast<std::uint16_t>(i + 2);
      ASSERT_TRUE(others[i]->has_value() && (*others[i])->answer) << id;
      EXPECT_EQ(idOf(*(*others[i])->answer), id);
    }
    EXPECT_EQ(upstream->issued(), n + 1);
  }
  upstream->dropPending();
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::cache
