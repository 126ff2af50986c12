/*
 * Checks the message functions on small queries and answers put together by the builder in
 * testing, largely as tables whose case name is printed on failure. Most expected values follow
 * from the TTLs, lengths and flags given in the same test. The rewriting test runs the steps in
 * the order they depend on each other: a key from the query, the TTL offsets from the answer, then
 * the rewritten copy. The padding tests cover both the option added to a query and the OPT record
 * removed from an answer.
 */
#include "answer_rewrite.h"

#include <gtest/gtest.h>

#include "dns_message.h"
#include "testing/dns_builder.h"

namespace vantelmoor::dnsproxy::cache {
namespace {

using testing::answerFlags;
using testing::dnsMessage;
using testing::get32;
using testing::optRecord;
using testing::queryWith;
using testing::Rr;
using testing::soaData;

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kAaaa = 28;
constexpr std::uint16_t kSoa = 6;
constexpr std::uint16_t kCname = 5;

// One EDNS option in wire form: code, length, then `length` bytes of filler. The tests use code 10
// for Cookie, 12 for Padding and 8 for client subnet.
Bytes option(std::uint16_t code, std::size_t length) {
  Bytes o;
  testing::put16(o, code);
  testing::put16(o, static_cast<std::uint16_t>(length));
  o.resize(o.size() + length, 0xAB);
  return o;
}

TEST(QueryKeyTest, SameQuestionInAnyCaseAndIdSharesAKey) {
  auto a = queryKey(queryWith(1, "www.example.test", kA, {}));
  auto b = queryKey(queryWith(0xBEEF, "WwW.ExAmPlE.TeSt", kA, {}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);
  // The header, the name (3 + 7 + 4 letters, three length bytes and the root's 0 make 18), then
  // type and class.
  EXPECT_EQ(a->questionEnd, 12u + 18u + 4u);
  EXPECT_FALSE(a->hasOpt);
}

TEST(QueryKeyTest, WhatChangesTheAnswerChangesTheKey) {
  // The base has RD set and neither CD nor an OPT record; each case below departs from it in one
  // way, except that the DO bit also needs an OPT record.
  const auto base = queryKey(queryWith(1, "www.example.test", kA, {}))->key;
  struct Case {
    const char* name;
    Bytes query;
  };
  const Case cases[] = {
      {"type", queryWith(1, "www.example.test", kAaaa, {})},
      {"name", queryWith(1, "www.example.tes", kA, {})},
      {"OPT present", queryWith(1, "www.example.test", kA, {optRecord()})},
      {"DO bit", queryWith(1, "www.example.test", kA, {optRecord(true)})},
      {"CD bit", queryWith(1, "www.example.test", kA, {}, 0x0110)},
      {"RD clear", queryWith(1, "www.example.test", kA, {}, 0x0000)},
  };
  for (const auto& c : cases) {
    auto key = queryKey(c.query);
    // Stops here when there is no key, since the next line dereferences it.
    ASSERT_TRUE(key) << c.name;
    EXPECT_NE(key->key, base) << c.name;
  }
  // Cookies and padding leave it as it is.
  EXPECT_EQ(
      queryKey(queryWith(1, "www.example.test", kA, {optRecord(false, option(10, 8))}))->key,
      queryKey(queryWith(1, "www.example.test", kA, {optRecord(false, option(12, 40))}))->key);
}

TEST(QueryKeyTest, QueriesTheCacheMustNotAnswerHaveNoKey) {
  Bytes compressed = queryWith(1, "www.example.test", kA, {});
  // Keeps only the header, which still announces one question, and then adds a question whose name
  // is a compression pointer.
  compressed.resize(12);
  compressed.insert(compressed.end(), {0xC0, 0x00, 0, 1, 0, 1});
  Bytes twoQuestions = queryWith(1, "a.test", kA, {});
  // Byte 5 is the low byte of the question count. No second question is added, as the count alone
  // must rule the query out.
  twoQuestions[5] = 2;
  struct Case {
    const char* name;
    Bytes query;
  };
  const Case cases[] = {
      {"response", dnsMessage(1, 0x8100, "a.test", kA, {})},
      {"opcode NOTIFY", dnsMessage(1, 0x2100, "a.test", kA, {})},
      {"answer record", dnsMessage(1, 0x0100, "a.test", kA, {Rr{"a.test"}})},
      {"client subnet option", queryWith(1, "a.test", kA, {optRecord(false, option(8, 8))})},
      {"record other than OPT", queryWith(1, "a.test", kA, {Rr{"a.test"}})},
      {"compressed name", compressed},
      {"two questions", twoQuestions},
      {"trailing bytes",
       [] {
         // The header's counts match the records here; what fails is that the message does not end
         // where the last record does.
         Bytes q = queryWith(1, "a.test", kA, {});
         q.push_back(0);
         return q;
       }()},
      {"header only", Bytes(12, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(queryKey(c.query)) << c.name;
}

struct KeepCase {
  const char* name;
  Bytes answer;
  std::optional<int> lifetime;  // none: not kept
};

TEST(KeepableTest, LifetimesFollowTheRecordsAndTheSoaMinimum) {
  const std::string n = "www.example.test";
  // MINIMUM (120) is below this record's TTL and so decides the lifetime; in shortSoa the TTL of
  // 60 is the lower one.
  const Rr soa{"example.test", kSoa, 3600, soaData(120)};
  const Rr shortSoa{"example.test", kSoa, 60, soaData(120)};
  // 0x0200 in the 16-bit flags word is the TC bit, which the code reads as 0x02 of byte 2.
  Bytes tc = dnsMessage(1, static_cast<std::uint16_t>(answerFlags(0) | 0x0200), n, kA, {Rr{n}});
  const KeepCase cases[] = {
      {"answers: least TTL",
       dnsMessage(1, answerFlags(0), n, kA,
                  {Rr{n, kCname, 600, testing::dnsName("b.test")}, Rr{"b.test", kA, 250}}),
       250},
      {"authority TTLs count too", dnsMessage(1, answerFlags(0), n, kA, {Rr{n}}, {shortSoa}), 60},
      {"NXDOMAIN: SOA minimum", dnsMessage(1, answerFlags(3), n, kA, {}, {soa}), 120},
      {"NXDOMAIN: SOA TTL when lower", dnsMessage(1, answerFlags(3), n, kA, {}, {shortSoa}), 60},
      {"NODATA: SOA minimum", dnsMessage(1, answerFlags(0), n, kA, {}, {soa}), 120},
      {"NXDOMAIN without SOA", dnsMessage(1, answerFlags(3), n, kA, {}), std::nullopt},
      {"NODATA without SOA", dnsMessage(1, answerFlags(0), n, kA, {}), std::nullopt},
      {"SERVFAIL: 5 s", dnsMessage(1, answerFlags(2), n, kA, {}), 5},
      {"REFUSED", dnsMessage(1, answerFlags(5), n, kA, {}), std::nullopt},
      {"FORMERR", dnsMessage(1, answerFlags(1), n, kA, {}), std::nullopt},
      {"TC", tc, std::nullopt},
      {"not a response", dnsMessage(1, 0x0100, n, kA, {Rr{n}}), std::nullopt},
      {"another name", dnsMessage(1, answerFlags(0), "www.example.tesu", kA, {Rr{n}}),
       std::nullopt},
      {"another type", dnsMessage(1, answerFlags(0), n, kAaaa, {Rr{n}}), std::nullopt},
      {"TTL 0", dnsMessage(1, answerFlags(0), n, kA, {Rr{n, kA, 0}}), std::nullopt},
      {"OPT: TTL not counted", dnsMessage(1, answerFlags(0), n, kA, {Rr{n}}, {}, {optRecord()}),
       300},
      {"OPT with a cookie",
       dnsMessage(1, answerFlags(0), n, kA, {Rr{n}}, {}, {optRecord(false, option(10, 16))}),
       std::nullopt},
      {"record cut short",
       [&] {
         // The last record's data is now one byte shorter than its RDLENGTH says.
         Bytes a = dnsMessage(1, answerFlags(0), n, kA, {Rr{n}});
         a.pop_back();
         return a;
       }(),
       std::nullopt},
  };
  // The ID is 7 while the answers carry 1: keepable compares the question, not the ID.
  const auto key = queryKey(queryWith(7, n, kA, {}));
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    auto keep = keepable(c.answer, *key, TtlRules{});
    // Comparing presence first lets one loop serve kept and refused cases, and makes both
    // dereferences below valid.
    ASSERT_EQ(keep.has_value(), c.lifetime.has_value()) << c.name;
    if (keep) {
      EXPECT_EQ(keep->lifetime.count(), *c.lifetime) << c.name;
    }
  }
}

TEST(KeepableTest, ClampsApplyToAnswersButNotToServfail) {
  const std::string n = "a.test";
  const auto key = *queryKey(queryWith(7, n, kA, {}));
  // servfailTtl stays at its default of 5, well under the minimum of 100, so the last check would
  // notice a clamp applied to SERVFAIL.
  const TtlRules rules{std::chrono::seconds(100), std::chrono::seconds(1000)};
  EXPECT_EQ(keepable(dnsMessage(1, answerFlags(0), n, kA, {Rr{n, kA, 5}}), key, rules)->lifetime,
            std::chrono::seconds(100));
  // 5000 is above maxTtl and comes down to 1000.
  EXPECT_EQ(keepable(dnsMessage(1, answerFlags(0), n, kA, {Rr{n, kA, 5000}}), key, rules)->lifetime,
            std::chrono::seconds(1000));
  // A TTL of 0 is kept for the minimum when one is set.
  EXPECT_EQ(keepable(dnsMessage(1, answerFlags(0), n, kA, {Rr{n, kA, 0}}), key, rules)->lifetime,
            std::chrono::seconds(100));
  EXPECT_EQ(keepable(dnsMessage(1, answerFlags(2), n, kA, {}), key, rules)->lifetime,
            std::chrono::seconds(5));
}

TEST(RewriteAnswerTest, TheClientsIdAndSpellingWithTtlsLoweredByAge) {
  // The two TTLs lie on either side of the age of 30 used below: one is lowered, the other would
  // fall under 0.
  const Bytes answer = dnsMessage(0x1111, answerFlags(0), "www.example.test", kA,
                                  {Rr{"www.example.test", kA, 300}, Rr{"www.example.test", kA, 20}},
                                  {}, {optRecord(true)});
  const Bytes query = queryWith(0xBEEF, "WWW.example.TEST", kA, {optRecord(true)});
  const auto key = *queryKey(query);
  const auto keep = *keepable(answer, key, TtlRules{});
  // Three records but two offsets: the OPT record is left out.
  ASSERT_EQ(keep.ttlOffsets.size(), 2u);

  auto out = rewriteAnswer(answer, keep.ttlOffsets, query, key.questionEnd, 30);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), answer.size());
  EXPECT_EQ((*out)[0], 0xBE);
  EXPECT_EQ((*out)[1], 0xEF);
  // Compares the bytes exactly, so the capitals of this query must show up in the answer.
  EXPECT_TRUE(std::equal(query.begin() + 12, query.begin() + key.questionEnd, out->begin() + 12));
  EXPECT_EQ(get32(*out, keep.ttlOffsets[0]), 270u);
  EXPECT_EQ(get32(*out, keep.ttlOffsets[1]), 0u);  // never below 0
  // The OPT record's TTL field (extended rcode, version, DO) is untouched.
  EXPECT_EQ(get32(*out, out->size() - 6), 0x8000u);

  // With a fixed TTL the age has no effect: 5000 would otherwise bring both TTLs to 0.
  auto stale = rewriteAnswer(answer, keep.ttlOffsets, query, key.questionEnd, 5000, 30);
  ASSERT_TRUE(stale);
  EXPECT_EQ(get32(*stale, keep.ttlOffsets[0]), 30u);
  EXPECT_EQ(get32(*stale, keep.ttlOffsets[1]), 30u);
}

TEST(AnswerForTwinTest, OnlyForTheSameQuestion) {
  const Bytes answer = dnsMessage(1, answerFlags(0), "a.test", kA, {Rr{"a.test"}});
  auto twin = answerForTwin(answer, queryWith(9, "A.TEST", kA, {}));
  ASSERT_TRUE(twin);
  EXPECT_EQ((*twin)[1], 9);
  // Offset 12 holds the first label's length, so the first letter of the name is at 13.
  EXPECT_EQ((*twin)[12 + 1], 'A');
  EXPECT_FALSE(answerForTwin(answer, queryWith(9, "b.test", kA, {})));
  EXPECT_FALSE(answerForTwin(answer, queryWith(9, "a.test", kAaaa, {})));
}

TEST(PaddingTest, QueriesArePaddedToBlocksOf128) {
  // The names differ in length so that the fill differs too; the last one has two labels of 63
  // letters, the longest a label may be.
  const char* names[] = {"a", "www.example.test", "a-rather-longer-label-for-padding.example.test",
                         "x.y.z.w.v.u.t.s.r.q.p.o.n.m.l.k.j.i.h.g.f.e.d.c.b.a.example.test",
                         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk."
                         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk."
                         "example.test"};
  for (const char* name : names) {
    for (bool withOpt : {false, true}) {
      // The cookie makes padQuery copy an existing option; the query without OPT takes the branch
      // that adds the record.
      const Bytes query = withOpt ? queryWith(1, name, kA, {optRecord(false, option(10, 8))})
                                  : queryWith(1, name, kA, {});
      auto padded = padQuery(query);
      ASSERT_TRUE(padded) << name;
      EXPECT_EQ(padded->message.size() % kPaddingBlock, 0u) << name;
      EXPECT_GT(padded->message.size(), query.size()) << name;
      // At most 4 bytes for the option's head, 11 for an added OPT record and 127 of fill, which
      // is less than a whole block.
      EXPECT_LT(padded->message.size(), query.size() + 4 + 11 + kPaddingBlock) << name;
      EXPECT_EQ(padded->addedOpt, !withOpt) << name;
      EXPECT_EQ(padded->message[11], 1) << name;  // one additional record: the OPT
      EXPECT_TRUE(dns::inspectQuery(padded->message)) << name;
      // The query's key is unchanged by padding, but for the OPT record added.
      if (withOpt) {
        // Checked only for queries that had an OPT record, because the presence of one is itself
        // part of the key.
        EXPECT_EQ(queryKey(padded->message)->key, queryKey(query)->key) << name;
      }
      // Padding again keeps the length (the old Padding option is replaced).
      EXPECT_EQ(padQuery(padded->message)->message.size(), padded->message.size()) << name;
    }
  }
}

TEST(PaddingTest, SignedQueriesAreNotTouched) {
  // Type 250 is TSIG. Its signature covers the message, so added bytes would make it invalid.
  EXPECT_FALSE(padQuery(queryWith(1, "a.test", kA, {Rr{"key.test", 250, 0, Bytes(20, 1), 255}})));
}

TEST(PaddingTest, TheOptRecordAddedForPaddingIsTakenOutOfTheAnswer) {
  const Bytes withOpt =
      dnsMessage(1, answerFlags(0), "a.test", kA, {Rr{"a.test"}}, {}, {optRecord()});
  const Bytes bare = dnsMessage(1, answerFlags(0), "a.test", kA, {Rr{"a.test"}});
  // Comparing whole messages also covers the additional count in the header, which must drop back
  // to 0 along with the record.
  EXPECT_EQ(withoutOpt(withOpt), bare);
  EXPECT_EQ(withoutOpt(bare), bare);
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::cache
