// The UDP relay, driven through the provider with scripted flows, a fake
// resolver and a task runtime the test pumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "provider.h"
#include "testing/dns_query.h"
#include "testing/fake_flows.h"
#include "testing/fake_resolver.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the fakes

Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }
// A DNS query (RD set, one question of type A, class IN) for the one-label
// name `label`.
Bytes q(const std::string& label) { return dnsQuery(0x1234, label); }
// The label of a query made by q(), or "?" for anything else.
std::string labelOf(const Bytes& message) {
  if (message.size() < 13 || message.size() != 13u + message[12] + 5) return "?";
  return std::string(message.begin() + 13, message.begin() + 13 + message[12]);
}
// q("q1") with the QR bit set: a response, not a query.
const Bytes kResponse = [] {
  Bytes out = q("q1");
  out[2] |= 0x80;
  return out;
}();
Endpoint ep(int i) { return Endpoint{"192.0.2." + std::to_string(i), 53}; }

const FlowError kOpenError{"NEAppProxyErrorDomain", 1, "The operation could not be completed."};
// A connection reset as the Linux host reports it: domain "POSIX", ECONNRESET.
const FlowError kReadError{"POSIX", ECONNRESET, "Connection reset by peer"};
const FlowError kWriteError{"POSIX", EPIPE, "Broken pipe"};
// Mirrors what allQueriesFailedError() in the relay builds. The values are literals, so a change
// there does not carry over to this constant.
const FlowError kAllFailed{"VantelmoorDNSProxy", 2, "all DoH queries failed"};
const DoHError kTimeout{DoHError::Kind::kTransport, "The request timed out."};

// Members public, as the tests read them directly.
class UDPRelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The factory ignores its arguments and hands out the fixture's fake, so the queries of the
    // provider made here land in `resolver`.
    provider = DNSProxyProvider::create(
        tasks,
        [r = resolver](const std::string&, double,
                       const UpstreamOptions&) -> std::shared_ptr<Resolver> { return r; });
    // Set through the reference captured by the start callback. The assertion follows with no
    // run() in between, so the callback has to have run by the time startProxy() returns.
    bool started = false;
    provider->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}},
                         [&](OptError error) { started = !error; });
    ASSERT_TRUE(started);
  }

  void TearDown() override {
    // Break the cycles of anything a failing test left pending.
    queue->clear();
    // A completion the resolver still holds owns its batch, and the batch owns the provider, the
    // flow and this same resolver. Dropping the completions lets the whole group be freed.
    resolver->dropPending();
  }

  // Uses EXPECT_TRUE because the fatal ASSERT macros only work in functions returning void. The
  // flow is returned even after a refusal, and the test goes on.
  std::shared_ptr<FakeUDPFlow> accept(const std::vector<Step>& steps) {
    auto flow = std::make_shared<FakeUDPFlow>(queue, steps);
    EXPECT_TRUE(provider->handleNewFlow(flow));
    return flow;
  }

  // Also runs work that is queued while it runs, so one call can take a flow through several
  // batches. It stops early when a step is held or a query is waiting for its answer.
  void run() { queue->runUntilIdle(); }

  // Answers by the query's label; a query not in the table fails the test.
  void respond(std::map<std::string, QueryResult> table) {
    // The table is moved into the handler, because the handler is used long after respond() has
    // returned.
    resolver->respondWith([table = std::move(table)](const Bytes& message) {
      auto it = table.find(labelOf(message));
      if (it != table.end()) return it->second;
      ADD_FAILURE() << "unexpected query " << hex(message);
      // ADD_FAILURE does not leave the function. The error result still completes the query, so
      // the batch can count down to zero instead of leaving the flow waiting.
      return errorResult(DoHError{DoHError::Kind::kInvalidResponse, "unexpected"});
    });
  }

  // Shared by the tasks, the resolver and the flows. It must stay declared before `tasks` and
  // `resolver`, whose initializers read it; members are initialized in declaration order.
  std::shared_ptr<DeferredQueue> queue = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>(queue);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(queue);
  LogCapture logs;
  // The fixture's only own reference to the provider: the lifetime tests reset it and then watch a
  // weak pointer. Declared last, so it is released before the log capture and the fakes.
  std::shared_ptr<DNSProxyProvider> provider;
};

// --- Whole flows, resolver answering by query text

struct ScriptCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  std::string name;
  // The calls the relay is expected to make, in order, each with the result it is given.
  std::vector<Step> script;
  std::vector<std::string> queries;  // expected, in issue order
  std::vector<std::string> logs;     // expected error lines
};
// Makes googletest print the case's name in place of a dump of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Joins lists of steps end to end. Ready-made endings such as kEnd and closeBoth() are lists
// themselves, so they cannot stand as single elements beside Step::open() in one braced list.
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A read that brings neither list is the end of the flow: the relay closes both sides without an
// error.
const std::vector<Step> kEnd = steps({{Step::udpRead(std::nullopt, std::nullopt)}, closeBoth()});

class UDPScriptTest : public UDPRelayTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(UDPScriptTest, RelaysAsScripted) {
  // The answers are two bytes, far below the 512-byte limit of a client without EDNS, so they come
  // out of the size fitting unchanged. The two failures differ in kind, to show that the relay
  // treats them alike.
  respond({{"q1", answerResult(b("a1"))},
           {"q2", answerResult(b("a2"))},
           {"q3", answerResult(b("a3"))},
           {"bad1", errorResult(kTimeout)},
           {"bad2", errorResult(DoHError{DoHError::Kind::kInvalidResponse, "HTTP 503"})}});
  auto flow = accept(GetParam().script);
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  std::vector<std::string> queries;
  for (const auto& m : resolver->messages()) queries.push_back(labelOf(m));
  // Covers both directions: a dropped datagram that reached the resolver would add an entry, and a
  // lost or reordered query would change the list.
  EXPECT_EQ(queries, GetParam().queries);
  EXPECT_EQ(logs.errors(), GetParam().logs);
}

// In the garbage case, positions 1 and 3 of four datagrams are plausible. They move to slots 0 and
// 1 together with ep(2) and ep(4), and 4 - 2 = 2 drops are logged. In the case where the second of
// three fails, slot 1 stays empty, so a1 and a3 go out with ep(1) and ep(3). The write failure
// case has no kEnd because the relay then closes only the write side and reads no more.
INSTANTIATE_TEST_SUITE_P(
    Flows, UDPScriptTest,
    ::testing::Values(
        ScriptCase{"OneBatchThenEnd",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                           Step::udpWrite({b("a1")}, {ep(1)})},
                          kEnd}),
                   {"q1"},
                   {}},
        ScriptCase{"SecondOfThreeFailsAnswersFirstAndThirdThenReadsAgain",
                   steps({{Step::open(),
                           Step::udpRead({{q("q1"), q("bad1"), q("q3")}}, {{ep(1), ep(2), ep(3)}}),
                           Step::udpWrite({b("a1"), b("a3")}, {ep(1), ep(3)})},
                          kEnd}),
                   {"q1", "bad1", "q3"},
                   {}},
        ScriptCase{
            "BatchesFollowEachOther",
            steps({{Step::open(), Step::udpRead({{q("q1"), q("q2")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)}),
                    Step::udpRead({{q("q3")}}, {{ep(3)}}), Step::udpWrite({b("a3")}, {ep(3)})},
                   kEnd}),
            {"q1", "q2", "q3"},
            {}},
        ScriptCase{"EveryQueryFailsClosesWithAllFailedError",
                   steps({{Step::open(), Step::udpRead({{q("bad1"), q("bad2"), q("bad1")}},
                                                       {{ep(1), ep(2), ep(3)}})},
                          closeBoth(kAllFailed)}),
                   {"bad1", "bad2", "bad1"},
                   {}},
        ScriptCase{
            "OneDatagramBatchFailsClosesWithAllFailedError",
            steps({{Step::open(), Step::udpRead({{q("bad1")}}, {{ep(1)}})}, closeBoth(kAllFailed)}),
            {"bad1"},
            {}},
        ScriptCase{
            "AllFailedAfterASuccessfulBatch",
            steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                    Step::udpWrite({b("a1")}, {ep(1)}), Step::udpRead({{q("bad2")}}, {{ep(2)}})},
                   closeBoth(kAllFailed)}),
            {"q1", "bad2"},
            {}},
        ScriptCase{"NoDatagramListEndsTheFlow",
                   steps({{Step::open(), Step::udpRead(std::nullopt, {{ep(1)}})}, closeBoth()}),
                   {},
                   {}},
        ScriptCase{
            "EmptyListsEndTheFlow",
            steps({{Step::open(), Step::udpRead(std::vector<Bytes>{}, std::vector<Endpoint>{})},
                   closeBoth()}),
            {},
            {}},
        ScriptCase{"DatagramsWithoutEndpointListEndTheFlow",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, std::nullopt)}, closeBoth()}),
                   {},
                   {}},
        ScriptCase{"DatagramsWithEmptyEndpointListEndTheFlow",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, std::vector<Endpoint>{})},
                          closeBoth()}),
                   {},
                   {}},
        ScriptCase{"ReadErrorWithDatagramsClosesWithItUnresolved",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}, kReadError)},
                          closeBoth(kReadError)}),
                   {},
                   {}},
        ScriptCase{"ReadErrorAfterABatch",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                           Step::udpWrite({b("a1")}, {ep(1)}),
                           Step::udpRead(std::nullopt, std::nullopt, kReadError)},
                          closeBoth(kReadError)}),
                   {"q1"},
                   {}},
        ScriptCase{"OpenFailureLogsOnceAndClosesWithoutReading",
                   steps({{Step::open(kOpenError)}, closeBoth(kOpenError)}),
                   {},
                   {"udp open: The operation could not be completed."}},
        ScriptCase{"WriteFailureLogsOnceClosesOnlyWriteSideAndStopsReading",
                   {Step::open(), Step::udpRead({{q("q1"), q("q2")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)}, kWriteError),
                    Step::closeWrite(kWriteError)},
                   {"q1", "q2"},
                   {"udp write: Broken pipe"}},
        // Lists of different lengths: only positions with both a datagram
        // and an endpoint are resolved; the rest is dropped silently.
        ScriptCase{
            "MoreDatagramsThanEndpointsDropsTheUnpairedDatagrams",
            steps({{Step::open(), Step::udpRead({{q("q1"), q("q2"), q("q3")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)})},
                   kEnd}),
            {"q1", "q2"},
            {}},
        // Messages that are not plausible queries never reach the resolver;
        // the count is logged, and the flow goes on.
        ScriptCase{"GarbageIsDroppedAndTheQueriesAroundItResolved",
                   steps({{Step::open(),
                           Step::udpRead({{b("\x7f"), q("q1"), kResponse, q("q2")}},
                                         {{ep(1), ep(2), ep(3), ep(4)}}),
                           Step::udpWrite({b("a1"), b("a2")}, {ep(2), ep(4)})},
                          kEnd}),
                   {"q1", "q2"},
                   {"dropped 2 malformed DNS queries (not sent to the resolver)"}},
        ScriptCase{
            "BatchOfGarbageOnlyReadsTheNextBatch",
            steps({{Step::open(), Step::udpRead({{b(""), b("0123456789ab")}}, {{ep(1), ep(2)}}),
                    Step::udpRead({{q("q1")}}, {{ep(3)}}), Step::udpWrite({b("a1")}, {ep(3)})},
                   kEnd}),
            {"q1"},
            {"dropped 2 malformed DNS queries (not sent to the resolver)"}},
        ScriptCase{"MoreEndpointsThanDatagramsIgnoresTheExtraEndpoints",
                   steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1), ep(2), ep(3)}}),
                           Step::udpWrite({b("a1")}, {ep(1)})},
                          kEnd}),
                   {"q1"},
                   {}}),
    [](const auto& info) { return info.param.name; });

// --- Answers fitted to each client's UDP limit

// q(label) with an OPT record advertising `payloadSize`.
Bytes qEdns(const std::string& label, unsigned payloadSize) {
  Bytes out = q(label);
  // Byte 11 is the low byte of ARCOUNT; without it the OPT record would be uncounted trailing
  // data.
  out[11] = 1;  // ARCOUNT
  // An OPT record of 11 bytes: root name, type 41, the payload size in the class field with the
  // high byte first, then zero TTL and zero data length. A size of 1232 is 0x04D0, sent as 4 and
  // 208. Sizes above 65535 would lose their upper bits.
  out.insert(out.end(), {0, 0, 41, static_cast<std::uint8_t>(payloadSize >> 8),
                         static_cast<std::uint8_t>(payloadSize & 0xFF), 0, 0, 0, 0, 0, 0});
  return out;
}
// An answer to `query` of `size` bytes: its header with QR and one answer
// record counted, its question, then filler.
Bytes answerOfSize(const Bytes& query, std::size_t size) {
  // Copies up to the end of the question, which leaves out an OPT record. For the label "plain"
  // that is 13 + 5 + 5 = 23 bytes.
  Bytes out(query.begin(), query.begin() + 13 + query[12] + 5);
  out[2] |= 0x80;
  // Byte 7 is the low byte of ANCOUNT.
  out[7] = 1;
  // `size` has to be at least the length of header and question, or this would cut into the
  // question instead of padding.
  out.resize(size, 0xAA);
  return out;
}
// What a client whose limit the answer exceeds gets: header (QR and TC set,
// only QDCOUNT left) and question.
Bytes truncatedAnswer(const Bytes& query) {
  Bytes out(query.begin(), query.begin() + 13 + query[12] + 5);
  // QR is 0x80 and TC is 0x02 in the high flags byte, so the query's 0x01 becomes 0x83 with RD
  // kept.
  out[2] |= 0x80 | 0x02;
  // Clears ARCOUNT, which is 1 in a query from qEdns() although its OPT record was cut off above.
  // The answer and authority counts are already zero in the query.
  out[10] = out[11] = 0;
  return out;
}

// Sends eight clients with different limits through one batch, so a limit applied to the wrong
// position would change what is written.
TEST_F(UDPRelayTest, AnswersLargerThanTheClientTakesAreTruncatedWithTcSet) {
  struct Client {
    Bytes query;
    // Size of the answer the resolver gives, before the relay fits it to the client.
    std::size_t answerSize;
    bool truncated;
  };
  // The pairs 512 and 513, and 1232 and 1233, sit on both sides of a limit: an answer of exactly
  // the limit is kept whole, and one byte more cuts it.
  const std::vector<Client> clients = {
      {q("plain"), 512, false},  // no EDNS: 512 bytes fit
      {q("plain2"), 513, true},  // ... 513 do not
      {q("plain3"), 1251, true},
      {qEdns("small", 100), 1262, true},  // an advertised size below 512 counts as 512
      {qEdns("small2", 100), 512, false},
      {qEdns("edns", 1232), 1232, false},  // the advertised size fits exactly
      {qEdns("edns2", 1232), 1233, true},
      {qEdns("large", 4096), 4000, false},
  };
  std::vector<Bytes> datagrams;
  std::vector<Endpoint> endpoints;
  std::vector<Bytes> written;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    datagrams.push_back(clients[i].query);
    endpoints.push_back(ep(static_cast<int>(i)));
    // Expected bytes for position i. A cut answer ends after the question, so "plain2" gets 13 + 6
    // + 5 = 24 bytes instead of 513.
    written.push_back(clients[i].truncated ? truncatedAnswer(clients[i].query)
                                           : answerOfSize(clients[i].query, clients[i].answerSize));
  }
  auto flow = accept(steps(
      {{Step::open(), Step::udpRead(datagrams, endpoints), Step::udpWrite(written, endpoints)},
       kEnd}));
  // No respond() table is set, so this stops with all eight queries waiting and the test can
  // answer them by index.
  run();
  ASSERT_EQ(resolver->issued(), clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The first seven answers only fill slots; the eighth brings the count to zero and issues the
    // single write.
    ASSERT_TRUE(resolver->answer(i, answerOfSize(clients[i].query, clients[i].answerSize)));
  }
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver->messages(), datagrams) << "queries go to the resolver unchanged";
}

// --- Completion order, held steps and the provider's lifetime

TEST_F(UDPRelayTest, AnswersKeepQueryOrderWhateverOrderTheExchangesFinishIn) {
  // Starts in ascending order, which next_permutation needs to go through all six orders before it
  // returns false.
  std::vector<std::size_t> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    // Each round gets its own resolver, flow and provider, so query indexes and consumed steps
    // start from zero again.
    auto res = std::make_shared<FakeResolver>(queue);
    auto flow = std::make_shared<FakeUDPFlow>(
        queue,
        steps({{Step::open(), Step::udpRead({{q("q0"), q("q1"), q("q2")}}, {{ep(0), ep(1), ep(2)}}),
                Step::udpWrite({b("a0"), b("a1"), b("a2")}, {ep(0), ep(1), ep(2)})},
               kEnd}));
    auto p = DNSProxyProvider::create(
        tasks,
        [res](const std::string&, double, const UpstreamOptions&) -> std::shared_ptr<Resolver> {
          return res;
        });
    p->startProxy(Options{{"dohUrl", "https://resolver.test/"}}, [](OptError) {});
    ASSERT_TRUE(p->handleNewFlow(flow));
    run();
    // Shows that the relay issues the whole batch without waiting for the first answer.
    ASSERT_EQ(res->pending(), (std::vector<std::size_t>{0, 1, 2}));  // all in flight together
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Two consumed steps are the open and the read. The check runs before each answer, the last
      // one included: for the order 2, 0, 1 the count must still be 2 after a2 and a0, and only a1
      // may set off the write.
      EXPECT_EQ(flow->script().consumed(), 2u) << "written before the last exchange finished";
      // The text follows the query's position and not the order of completion, so the expected
      // write is the same in all rounds.
      ASSERT_TRUE(res->answer(order[k], b("a" + std::to_string(order[k]))));
      run();
    }
    EXPECT_THAT(flow->verify(), IsEmpty());
  } while (std::next_permutation(order.begin(), order.end()));
}

// The two queries have the same bytes and can be told apart only by issue index, so merging them
// or matching answers by content would fail here.
TEST_F(UDPRelayTest, IdenticalQueriesAreResolvedSeparatelyAndPairedWithTheirOwnEndpoints) {
  auto flow =
      accept(steps({{Step::open(), Step::udpRead({{q("same"), q("same")}}, {{ep(1), ep(2)}}),
                     Step::udpWrite({b("first"), b("second")}, {ep(1), ep(2)})},
                    kEnd}));
  run();
  ASSERT_EQ(resolver->messages(), (std::vector<Bytes>{q("same"), q("same")}));
  // Completes the later query first, so an answer list filled in order of arrival would come out
  // swapped.
  ASSERT_TRUE(resolver->answer(1, b("second")));
  ASSERT_TRUE(resolver->answer(0, b("first")));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

TEST_F(UDPRelayTest, NextReadWaitsForTheWriteCallback) {
  respond({{"q1", answerResult(b("a1"))}});
  // held() keeps back the completion of the write until releaseHeld(), which opens a gap where an
  // early read would be seen.
  auto flow = accept(steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                             Step::udpWrite({b("a1")}, {ep(1)}).held()},
                            kEnd}));
  run();
  // Open, read and write make three; a fourth would be the read from kEnd, issued before the write
  // had completed.
  EXPECT_EQ(flow->script().consumed(), 3u);
  EXPECT_THAT(flow->script().calls(), ElementsAre("open", "read", ::testing::StartsWith("write")));
  // The write callback now runs and calls pumpUDP(), which meets the final read of kEnd.
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

struct ReleaseCase {
  std::string name;
  std::vector<Step> script;  // ends with the held step
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class UDPProviderReleasedTest : public UDPRelayTest,
                                public ::testing::WithParamInterface<ReleaseCase> {};

// The held completion runs after the provider is gone: the relay must do
// nothing at all (no read, no query, no close, no log line).
TEST_P(UDPProviderReleasedTest, PendingCallbackDoesNothing) {
  // Only the write case gets as far as a query; the other two are held before one is issued.
  respond({{"q1", answerResult(b("a1"))}});
  auto flow = accept(GetParam().script);
  run();
  // Makes sure the script got to its held step, since otherwise the release below would prove
  // nothing.
  ASSERT_EQ(flow->script().heldCount(), 1u);
  // Zero for the open and read cases and one for the write case, so the later comparison has to be
  // against this value and not against zero.
  const std::size_t queriesBefore = resolver->issued();
  std::weak_ptr<DNSProxyProvider> weak = provider;
  // The queue is idle and no query is pending, so this should be the last strong reference; the
  // held callback has only a weak one.
  provider.reset();
  ASSERT_TRUE(weak.expired()) << "a pending callback keeps the provider alive";
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver->issued(), queriesBefore);
  EXPECT_THAT(logs.errors(), IsEmpty());
}

// Each held step would have a visible effect on a live provider: the open and write cases carry
// errors that would be logged and close the flow, and the read case carries a query that would be
// resolved.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, UDPProviderReleasedTest,
    ::testing::Values(ReleaseCase{"Open", {Step::open(kOpenError).held()}},
                      ReleaseCase{"Read",
                                  {Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}).held()}},
                      ReleaseCase{"Write",
                                  {Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                                   Step::udpWrite({b("a1")}, {ep(1)}, kWriteError).held()}}),
    [](const auto& info) { return info.param.name; });

// The script has no kEnd, because once the provider is gone nothing follows the write, not even a
// close.
TEST_F(UDPRelayTest, BatchKeepsTheProviderUntilItsWriteIsIssued) {
  auto flow = accept({Step::open(), Step::udpRead({{q("q1"), q("q2")}}, {{ep(1), ep(2)}}),
                      Step::udpWrite({b("a1")}, {ep(1)})});
  // Stops with both queries pending. Their completions share the batch, whose strong reference
  // keeps the provider alive after the reset below.
  run();
  std::weak_ptr<DNSProxyProvider> weak = provider;
  provider.reset();
  EXPECT_FALSE(weak.expired());
  // Takes the count of open queries from 2 to 1, so this completion returns early and the batch
  // keeps its hold.
  ASSERT_TRUE(resolver->answer(0, b("a1")));
  EXPECT_FALSE(weak.expired());
  // Takes the count from 1 to 0. This completion moves the provider out of the batch, issues the
  // write with a weak reference and drops the strong one on return, so the pointer has expired
  // before the queue runs again.
  ASSERT_TRUE(resolver->fail(1, kTimeout));
  EXPECT_TRUE(weak.expired());
  run();  // the write succeeds, but the provider is gone: no further read
  EXPECT_THAT(flow->verify(), IsEmpty());
}

TEST_F(UDPRelayTest, FlowKeepsItsResolverAfterStop) {
  respond({{"q1", answerResult(b("a1"))}, {"q2", answerResult(b("a2"))}});
  auto flow =
      accept(steps({{Step::open(), Step::udpRead({{q("q1")}}, {{ep(1)}}),
                     Step::udpWrite({b("a1")}, {ep(1)}).held(),
                     Step::udpRead({{q("q2")}}, {{ep(2)}}), Step::udpWrite({b("a2")}, {ep(2)})},
                    kEnd}));
  run();
  // Stops the proxy between two batches, while the write is held. The flow's callbacks carry the
  // resolver themselves, so q2 is still resolved after the stop.
  provider->stopProxy(0, [] {});
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver->issued(), 2u);
}

// --- Completions from many threads at once (also run under TSan)

TEST_F(UDPRelayTest, ConcurrentCompletionsWriteOneBatchInQueryOrder) {
  constexpr int kDatagrams = 64;
  constexpr int kThreads = 4;
  std::vector<Bytes> datagrams;
  std::vector<Endpoint> endpoints;
  std::vector<Bytes> answers;
  std::vector<Endpoint> answerEndpoints;
  for (int i = 0; i < kDatagrams; ++i) {
    datagrams.push_back(q("q" + std::to_string(i)));
    endpoints.push_back(ep(i));
    // Fails positions 3, 8, 13 and so on up to 63: 13 of the 64, which leaves 51 answers in the
    // expected write. The threads below must use the same condition.
    if (i % 5 == 3) continue;  // these exchanges fail
    answers.push_back(b("a" + std::to_string(i)));
    answerEndpoints.push_back(ep(i));
  }
  auto flow = accept(steps({{Step::open(), Step::udpRead(datagrams, endpoints),
                             Step::udpWrite(answers, answerEndpoints)},
                            kEnd}));
  run();
  ASSERT_EQ(resolver->issued(), static_cast<std::size_t>(kDatagrams));

  // Holds the threads until all four have started, so that their completions overlap instead of
  // running one thread after another.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running; the
    // rest outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Afterwards each thread completes 16 positions; thread 1 takes 61, 57 and so on down to 1.
      go.arrive_and_wait();
      // Thread t completes positions t, t + kThreads, ... from the back.
      for (int i = kDatagrams - kThreads + t; i >= 0; i -= kThreads) {
        if (i % 5 == 3) {
          resolver->fail(static_cast<std::size_t>(i), kTimeout);
        } else {
          resolver->answer(static_cast<std::size_t>(i), b("a" + std::to_string(i)));
        }
      }
    });
  }
  // After the joins all 64 completions have returned, and exactly one of them, on whichever thread
  // came last, has issued the write.
  for (auto& thread : threads) thread.join();
  // Waits for open, read and write to be consumed before the queue is pumped again.
  ASSERT_TRUE(flow->script().waitForConsumed(3));
  // Back on the test's own thread, this runs the write callback and the final read with its
  // closes.
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
