// The DNS message checks: which client messages count as queries, the UDP
// answer limit a query advertises, how an oversized answer is cut down, and
// the throttled count behind the proxy's "dropped" log line.
#include "dns_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/dns_query.h"
#include "throttled_count.h"

namespace vantelmoor::dnsproxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes u16(unsigned value) {
  return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}
// Header: ID 0x1234, the given flags, and the four counts.
Bytes header(unsigned flags, unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0) {
  return cat({u16(0x1234), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}
Bytes name(const std::string& dotted) { return testing::dnsName(dotted); }
Bytes question(const std::string& dotted) { return cat({name(dotted), u16(1), u16(1)}); }
// An OPT record advertising a UDP payload size.
Bytes opt(unsigned payloadSize) {
  return cat({Bytes{0}, u16(41), u16(payloadSize), Bytes{0, 0, 0, 0}, u16(0)});
}
// An A record for the name at offset 12 (a compression pointer).
Bytes aRecord() {
  return cat({Bytes{0xC0, 12}, u16(1), u16(1), Bytes{0, 0, 1, 44}, u16(4), Bytes{192, 0, 2, 1}});
}

constexpr unsigned kRd = 0x0100;
constexpr unsigned kResponse = 0x8180;

const Bytes kQuery = cat({header(kRd, 1), question("www.example.test")});

// --- Which messages are plausible queries

struct QueryCase {
  std::string name;
  Bytes message;
  std::optional<std::size_t> limit;  // none: not a plausible query
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class InspectQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(InspectQueryTest, TakesOnlyPlausibleQueriesAndFindsTheirUdpLimit) {
  auto facts = dns::inspectQuery(GetParam().message);
  if (!GetParam().limit) {
    EXPECT_FALSE(facts.has_value());
    return;
  }
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->udpAnswerLimit, *GetParam().limit);
}

// A name of the given wire length (final zero included), labels of up to 63
// bytes.
Bytes nameOfLength(std::size_t wireLength) {
  Bytes out;
  std::size_t left = wireLength - 1;
  while (left > 0) {
    const std::size_t label = std::min<std::size_t>(left, 64) - 1;
    out.push_back(static_cast<std::uint8_t>(label));
    out.insert(out.end(), label, 'a');
    left -= label + 1;
  }
  out.push_back(0);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, InspectQueryTest,
    ::testing::Values(
        QueryCase{"PlainQuery", kQuery, 512},
        QueryCase{"RootName", cat({header(0, 1), Bytes{0}, u16(2), u16(1)}), 512},
        QueryCase{"EdnsAdvertises1232",
                  cat({header(kRd, 1, 0, 0, 1), question("a.test"), opt(1232)}), 1232},
        QueryCase{"EdnsBelow512CountsAs512",
                  cat({header(kRd, 1, 0, 0, 1), question("a.test"), opt(100)}), 512},
        QueryCase{"EdnsAboveOneDatagramIsCapped",
                  cat({header(kRd, 1, 0, 0, 1), question("a.test"), opt(65535)}), 65507},
        QueryCase{"OptAfterAnotherAdditionalRecord",
                  cat({header(kRd, 1, 0, 0, 2), question("a.test"), aRecord(), opt(4096)}), 4096},
        QueryCase{"OptInTheAnswerSectionIsNotEdns",
                  cat({header(kRd, 1, 1, 0, 0), question("a.test"), opt(4096)}), 512},
        QueryCase{"AdditionalCountWithoutRecordsIsNoEdns",
                  cat({header(kRd, 1, 0, 0, 3), question("a.test")}), 512},
        QueryCase{"TrailingBytesAreAllowed", cat({kQuery, Bytes{1, 2, 3}}), 512},
        QueryCase{"TwoQuestions", cat({header(kRd, 2), question("a.test"), question("b.test")}),
                  512},
        QueryCase{"SecondQuestionCompressed",
                  cat({header(kRd, 2), question("a.test"), Bytes{0xC0, 12}, u16(28), u16(1)}), 512},
        QueryCase{"OtherOpcodeIsStillAQuestion", cat({header(0x2800, 1), question("a.test")}), 512},
        QueryCase{"NameOf255Bytes", cat({header(kRd, 1), nameOfLength(255), u16(1), u16(1)}), 512},
        // Not queries.
        QueryCase{"Empty", Bytes{}, std::nullopt}, QueryCase{"OneByte", Bytes{0x7f}, std::nullopt},
        QueryCase{"ElevenBytes", Bytes(kQuery.begin(), kQuery.begin() + 11), std::nullopt},
        QueryCase{"HeaderOnly", header(kRd, 1), std::nullopt},
        QueryCase{"Response", cat({header(kResponse, 1), question("a.test")}), std::nullopt},
        QueryCase{"NoQuestion", cat({header(kRd, 0), question("a.test")}), std::nullopt},
        QueryCase{"NameCutShort", cat({header(kRd, 1), Bytes{3, 'w', 'w'}}), std::nullopt},
        QueryCase{"NoTypeAndClass", cat({header(kRd, 1), name("a.test"), Bytes{0, 1, 0}}),
                  std::nullopt},
        QueryCase{"FewerQuestionsThanCounted", cat({header(kRd, 2), question("a.test")}),
                  std::nullopt},
        QueryCase{"ReservedLabelType", cat({header(kRd, 1), Bytes{0x40, 'a', 0}, u16(1), u16(1)}),
                  std::nullopt},
        QueryCase{"NameOf256Bytes", cat({header(kRd, 1), nameOfLength(256), u16(1), u16(1)}),
                  std::nullopt},
        QueryCase{"PointerToItself", cat({header(kRd, 1), Bytes{0xC0, 12}, u16(1), u16(1)}),
                  std::nullopt},
        QueryCase{"PointerForward",
                  cat({header(kRd, 1), Bytes{0xC0, 20}, u16(1), u16(1), Bytes{0}}), std::nullopt},
        QueryCase{"PointerCutShort", cat({header(kRd, 1), Bytes{0xC0}}), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(InspectQueryTest, LongPointerChainsAreRefused) {
  // Question i's name is a pointer to question i-1's: a chain of i pointers,
  // more than any name of at most 127 labels needs once i passes 127.
  Bytes message = cat({header(kRd, 200), question("a")});
  std::size_t previous = dns::kHeaderSize;
  for (unsigned i = 1; i < 200; ++i) {
    const std::size_t start = message.size();
    message = cat({message,
                   Bytes{static_cast<std::uint8_t>(0xC0 | (previous >> 8)),
                         static_cast<std::uint8_t>(previous & 0xFF)},
                   u16(1), u16(1)});
    previous = start;
  }
  EXPECT_FALSE(dns::inspectQuery(message).has_value());
  message[5] = 100;  // only the first 100 questions count: chains of at most 99
  EXPECT_TRUE(dns::inspectQuery(message).has_value());
}

// --- Fitting answers to a UDP client

TEST(FitUdpAnswerTest, AnswerThatFitsIsUnchanged) {
  Bytes answer = cat({header(kResponse, 1, 1), question("www.example.test"), aRecord()});
  EXPECT_EQ(dns::fitUdpAnswer(answer, 512), answer);
  Bytes exactly(512, 0x55);
  EXPECT_EQ(dns::fitUdpAnswer(exactly, 512), exactly);
}

TEST(FitUdpAnswerTest, OversizedAnswerKeepsHeaderAndQuestionWithTcSet) {
  Bytes answer = cat({header(kResponse, 1, 40, 0, 1), question("www.example.test")});
  for (int i = 0; i < 40; ++i) answer = cat({answer, aRecord()});
  answer = cat({answer, opt(1232)});
  ASSERT_GT(answer.size(), 512u);

  const Bytes fitted = dns::fitUdpAnswer(answer, 512);
  EXPECT_EQ(fitted, cat({header(kResponse | 0x0200, 1), question("www.example.test")}));
  // A client with a larger limit gets the whole answer.
  EXPECT_EQ(dns::fitUdpAnswer(answer, 1232), answer);
}

TEST(FitUdpAnswerTest, AnswerWhoseQuestionDoesNotParseKeepsTheHeaderAlone) {
  Bytes garbage(1500, 0xEE);
  const Bytes fitted = dns::fitUdpAnswer(garbage, 512);
  Bytes expected(12, 0xEE);
  expected[2] |= 0x02;  // already set in 0xEE; TC stays set
  for (std::size_t i = 4; i < 12; ++i) expected[i] = 0;
  EXPECT_EQ(fitted, expected);
}

TEST(FitUdpAnswerTest, QuestionsThatDoNotFitAreLeftOut) {
  Bytes answer = header(kResponse, 3);
  for (int i = 0; i < 3; ++i) answer = cat({answer, nameOfLength(255), u16(1), u16(1)});
  answer.resize(answer.size() + 100, 0);
  ASSERT_GT(answer.size() - 100, 512u);  // the questions alone exceed the limit
  EXPECT_EQ(dns::fitUdpAnswer(answer, 512), header(kResponse | 0x0200, 0));
}

// --- The throttled count behind the "dropped" line

TEST(ThrottledCountTest, ReportsAtOnceThenAtMostOncePerInterval) {
  using std::chrono::seconds;
  ThrottledCount count(seconds(10));
  const auto t0 = ThrottledCount::Clock::time_point{} + seconds(1000);
  EXPECT_EQ(count.add(3, t0), 3u);  // the first events: reported at once
  EXPECT_EQ(count.add(1, t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(count.add(2, t0 + seconds(9)), std::nullopt);
  EXPECT_EQ(count.add(1, t0 + seconds(10)), 4u);  // everything since the last report
  EXPECT_EQ(count.add(5, t0 + seconds(19)), std::nullopt);
  EXPECT_EQ(count.add(1, t0 + seconds(60)), 6u);  // a quiet spell carries its count over
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
