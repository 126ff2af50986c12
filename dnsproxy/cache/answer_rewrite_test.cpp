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

// A message with `flags` (query or answer) for a.test/A IN followed by
// `records` (wire bytes), counted as `answers`, `authority` and `additional`
// records.
Bytes rawMessage(std::uint16_t id, std::uint16_t flags, std::uint16_t answers,
                 std::uint16_t authority, std::uint16_t additional, const Bytes& records) {
  Bytes m;
  for (std::uint16_t v : {id, flags, std::uint16_t{1}, answers, authority, additional}) {
    testing::put16(m, v);
  }
  m.insert(m.end(), {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  m.insert(m.end(), records.begin(), records.end());
  return m;
}
Bytes rawQuery(std::uint16_t answers, std::uint16_t authority, std::uint16_t additional,
               const Bytes& records) {
  return rawMessage(7, 0x0100, answers, authority, additional, records);
}

// One record: `owner` (wire bytes), TYPE, CLASS IN, `ttl`, `rdata`.
Bytes rawRecord(const Bytes& owner, std::uint16_t type, const Bytes& rdata,
                std::uint32_t ttl = 300) {
  Bytes r = owner;
  testing::put16(r, type);
  testing::put16(r, 1);
  testing::put32(r, ttl);
  testing::put16(r, static_cast<std::uint16_t>(rdata.size()));
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

// Compression pointers (the question is at 12).
const Bytes kToId = {0xC0, 0x00};
const Bytes kToArcount = {0xC0, 0x0B};
const Bytes kToQuestion = {0xC0, 0x0C};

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

// A name may read the ID or a TTL through a pointer; rewritten for another
// client, that answer would carry another name (or one that no longer
// parses). Such answers are passed on but never kept nor shared.
TEST(KeepableTest, AnswersWithANameReadFromTheHeaderOrATtlAreNotKept) {
  const std::uint16_t flags = answerFlags(0);
  // The ID 0 reads as the root; a client's ID 0x0102 would not parse.
  const Bytes toId = rawMessage(0, flags, 1, 0, 0, rawRecord(kToId, kA, {192, 0, 2, 1}));
  // The first record's TTL 256 (bytes 00 00 01 00 at 30) read from 32 is
  // "\000."; aged by 30 s it reads as the root.
  Bytes records = rawRecord(kToQuestion, kA, {192, 0, 2, 1}, 256);
  const Bytes second = rawRecord({0xC0, 32}, kA, {192, 0, 2, 2});
  records.insert(records.end(), second.begin(), second.end());
  const Bytes toTtl = rawMessage(0, flags, 2, 0, 0, records);
  const Bytes plain = rawMessage(0, flags, 1, 0, 0, rawRecord(kToQuestion, kA, {192, 0, 2, 1}));
  const Bytes query = rawQuery(0, 0, 0, {});
  const auto key = queryKey(query);
  ASSERT_TRUE(key);

  EXPECT_FALSE(keepable(toId, *key, {}));
  EXPECT_FALSE(keepable(toTtl, *key, {}));
  EXPECT_FALSE(answerForTwin(toId, query));
  // The fuzzer's variant: the same owner, in an answer with bytes after its
  // last record (whose names cannot all be found).
  Bytes trailing = toId;
  trailing.push_back(0);
  EXPECT_FALSE(answerForTwin(trailing, query));
  ASSERT_TRUE(keepable(plain, *key, {}));
  EXPECT_TRUE(answerForTwin(plain, query));
  // An NS record in the authority section naming the ID, and an SOA's
  // mailbox naming the question's class.
  const Bytes soaData = {0xC0, 0x0C, 0xC0, 0x16, 0, 0, 0, 1, 0, 0, 0, 2,
                         0,    0,    0,    3,    0, 0, 0, 4, 0, 0, 0, 60};
  EXPECT_FALSE(keepable(rawMessage(0, flags, 1, 1, 0,
                                   [&] {
                                     Bytes r = rawRecord(kToQuestion, kA, {192, 0, 2, 1});
                                     const Bytes ns = rawRecord(kToQuestion, 2, kToId);
                                     r.insert(r.end(), ns.begin(), ns.end());
                                     return r;
                                   }()),
                        *key, {}));
  EXPECT_FALSE(keepable(
      rawMessage(0, answerFlags(3), 0, 1, 0, rawRecord(kToQuestion, kSoa, soaData)), *key, {}));
  Bytes soaFine = soaData;
  soaFine[3] = 0x0C;
  EXPECT_TRUE(keepable(
      rawMessage(0, answerFlags(3), 0, 1, 0, rawRecord(kToQuestion, kSoa, soaFine)), *key, {}));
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

// A compression pointer may lead to any earlier byte, the header's too; a
// name that does reads header fields as labels, and adding an OPT record
// (ARCOUNT + 1) changes it. The fuzzer's query below asks for
// nx.example.\000.\023 and ends that name with a pointer to ARCOUNT's low
// byte (0: the root); padded, the pointer read 1 there, a label running
// into the next bytes, and the query that would have gone upstream no
// longer parsed. Such queries go as the client wrote them.
TEST(PaddingTest, QueriesWithANameReadFromTheHeaderAreNotTouched) {
  const Bytes found = {0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x02, 'n',  'x',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',
                       'e',  0x01, 0x00, 0x01, 0x17, 0xC0, 0x0B, 0x00, 0x06, 0x00, 0x0A};
  ASSERT_TRUE(dns::inspectQuery(found));
  EXPECT_FALSE(padQuery(found));

  const Bytes& toArcount = kToArcount;
  const Bytes toQdcount = {0xC0, 0x04};  // reads the count's high byte: the root
  const Bytes& toQuestion = kToQuestion;
  const Bytes opt = rawRecord({0}, 41, {});
  struct Case {
    const char* what;
    Bytes query;
    bool padded;
  };
  const Case cases[] = {
      {"an answer record's owner", rawQuery(1, 0, 0, rawRecord(toArcount, kA, {192, 0, 2, 1})),
       false},
      {"a pointer to another header field",
       rawQuery(1, 0, 0, rawRecord(toQdcount, kA, {1, 2, 3, 4})), false},
      {"an NS record's data", rawQuery(0, 1, 0, rawRecord(toQuestion, 2, toArcount)), false},
      {"an MX record's exchange", rawQuery(1, 0, 0, rawRecord(toQuestion, 15, {0, 10, 0xC0, 0x0B})),
       false},
      {"an SOA record's mailbox",
       rawQuery(0, 1, 0,
                rawRecord(toQuestion, kSoa, {0xC0, 0x0C, 0xC0, 0x0B, 0, 0, 0, 1, 0, 0, 0, 2,
                                             0,    0,    0,    3,    0, 0, 0, 4, 0, 0, 0, 5})),
       false},
      {"a record's owner, with an OPT record already there",
       [&] {
         Bytes records = rawRecord(toArcount, kA, {192, 0, 2, 1});
         records.insert(records.end(), opt.begin(), opt.end());
         return rawQuery(1, 0, 1, records);
       }(),
       false},
      // Pointers to names, and bytes that only look like pointers.
      {"an owner pointing to the question",
       rawQuery(1, 0, 0, rawRecord(toQuestion, kA, {1, 2, 3, 4})), true},
      {"an NS record naming the question", rawQuery(0, 1, 0, rawRecord(toQuestion, 2, toQuestion)),
       true},
      {"an address 192.11.x.x", rawQuery(1, 0, 0, rawRecord(toQuestion, kA, {0xC0, 0x0B, 0, 1})),
       true},
      {"a TXT record holding 0xC00B", rawQuery(1, 0, 0, rawRecord(toQuestion, 16, {2, 0xC0, 0x0B})),
       true},
      {"an MX record without data", rawQuery(0, 1, 0, rawRecord(toQuestion, 15, {})), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dns::inspectQuery(c.query)) << c.what;
    auto padded = padQuery(c.query);
    ASSERT_EQ(padded.has_value(), c.padded) << c.what;
    if (!padded) continue;
    // The client's bytes are kept as they were, but for ARCOUNT.
    ASSERT_TRUE(padded->addedOpt) << c.what;
    Bytes prefix(padded->message.begin(),
                 padded->message.begin() + static_cast<std::ptrdiff_t>(c.query.size()));
    EXPECT_EQ(prefix[11], c.query[11] + 1) << c.what;
    prefix[11] = c.query[11];
    EXPECT_EQ(prefix, c.query) << c.what;
  }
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
