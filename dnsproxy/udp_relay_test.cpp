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
#include "testing/fake_flows.h"
#include "testing/fake_resolver.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the fakes

Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Distinct per i, so a script can tell which endpoint an answer went to.
Endpoint ep(int i) { return Endpoint{"192.0.2." + std::to_string(i), 53}; }

const FlowError kOpenError{"NEAppProxyErrorDomain", 1, "The operation could not be completed."};
// A connection reset as the Linux host reports it: domain "POSIX", ECONNRESET.
const FlowError kReadError{"POSIX", ECONNRESET, "Connection reset by peer"};
const FlowError kWriteError{"POSIX", EPIPE, "Broken pipe"};
const FlowError kAllFailed{"VantelmoorDNSProxy", 2, "all DoH queries failed"};
const DoHError kTimeout{DoHError::Kind::transport, "The request timed out."};

// The tasks, the fake resolver and the flows share one queue_, so a test decides when callbacks
// run: accept() hands over a scripted flow, run() pumps, and the script is then checked with
// verify().
class UDPRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory ignores the URL and returns the one fake, so queries of flows accepted here show
    // up in resolver_.
    provider_ = DNSProxyProvider::create(
        tasks_,
        [r = resolver_](const std::string&, double) -> std::shared_ptr<Resolver> { return r; });
    bool started = false;
    provider_->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}},
                          [&](OptError error) { started = !error; });
    // Nothing has pumped the queue yet, so startProxy() must call its completion before returning.
    ASSERT_TRUE(started);
  }

  void TearDown() override {
    // Break the cycles of anything a failing test left pending.
    queue_->clear();
    resolver_->dropPending();
  }

  std::shared_ptr<FakeUDPFlow> accept(const std::vector<Step>& steps) {
    auto flow = std::make_shared<FakeUDPFlow>(queue_, steps);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void.
    EXPECT_TRUE(provider_->handleNewFlow(flow));
    return flow;
  }

  // Stops when the queue is empty; a held step or an unanswered query leaves the flow where it is.
  void run() { queue_->runUntilIdle(); }

  // Answers by query text; a query not in the table fails the test.
  void respond(std::map<std::string, QueryResult> table) {
    resolver_->respondWith([table = std::move(table)](const Bytes& message) {
      auto it = table.find(std::string(message.begin(), message.end()));
      if (it != table.end()) return it->second;
      ADD_FAILURE() << "unexpected query " << hex(message);
      // ADD_FAILURE() does not leave the function, so a result is still needed; an error lets the
      // batch complete.
      return errorResult(DoHError{DoHError::Kind::invalidResponse, "unexpected"});
    });
  }

  // Order matters: tasks_ and resolver_ are built from queue_, and provider_, declared last, is
  // destroyed first, while the members it uses still exist.
  std::shared_ptr<DeferredQueue> queue_ = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks_ = std::make_shared<ManualTasks>(queue_);
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>(queue_);
  LogCapture logs_;
  std::shared_ptr<DNSProxyProvider> provider_;
};

// --- Whole flows, resolver answering by query text

struct ScriptCase {
  // Becomes the gtest parameter name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::vector<Step> script;
  std::vector<std::string> queries;  // expected, in issue order
  std::vector<std::string> logs;     // expected error lines
};
// Without it gtest would print a failing parameter as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Joins parts end to end, so shared endings such as closeBoth() and kEnd can follow a case's own
// steps.
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The plain end: a read with neither datagrams nor endpoints nor an error, answered by closing
// both sides without an error.
const std::vector<Step> kEnd = steps({{Step::udpRead(std::nullopt, std::nullopt)}, closeBoth()});

class UDPScriptTest : public UDPRelayTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(UDPScriptTest, RelaysAsScripted) {
  // Three texts that succeed and two that fail in different ways; the cases show that the kind of
  // failure makes no difference to the flow.
  respond({{"q1", answerResult(b("a1"))},
           {"q2", answerResult(b("a2"))},
           {"q3", answerResult(b("a3"))},
           {"bad1", errorResult(kTimeout)},
           {"bad2", errorResult(DoHError{DoHError::Kind::invalidResponse, "HTTP 503"})}});
  auto flow = accept(GetParam().script);
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  std::vector<std::string> queries;
  for (const auto& m : resolver_->messages()) queries.emplace_back(m.begin(), m.end());
  EXPECT_EQ(queries, GetParam().queries);
  // Failed queries add no line of their own: the cases expect lines for open and write failures
  // alone.
  EXPECT_EQ(logs_.errors(), GetParam().logs);
}

// A failed query leaves a gap that is closed up: for q1, bad1, q3 from endpoints 1, 2, 3 the write
// holds a1, a3 for endpoints 1 and 3, and the relay reads on. When no query succeeds there is no
// write and both sides close with kAllFailed. A read lacking datagrams or endpoints, or with
// either list empty, ends the flow without queries or an error. A read error wins over datagrams
// delivered with it. A failed write closes the write side alone.
INSTANTIATE_TEST_SUITE_P(
    Flows, UDPScriptTest,
    ::testing::Values(
        ScriptCase{"OneBatchThenEnd",
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
                           Step::udpWrite({b("a1")}, {ep(1)})},
                          kEnd}),
                   {"q1"},
                   {}},
        ScriptCase{"SecondOfThreeFailsAnswersFirstAndThirdThenReadsAgain",
                   steps({{Step::open(),
                           Step::udpRead({{b("q1"), b("bad1"), b("q3")}}, {{ep(1), ep(2), ep(3)}}),
                           Step::udpWrite({b("a1"), b("a3")}, {ep(1), ep(3)})},
                          kEnd}),
                   {"q1", "bad1", "q3"},
                   {}},
        ScriptCase{
            "BatchesFollowEachOther",
            steps({{Step::open(), Step::udpRead({{b("q1"), b("q2")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)}),
                    Step::udpRead({{b("q3")}}, {{ep(3)}}), Step::udpWrite({b("a3")}, {ep(3)})},
                   kEnd}),
            {"q1", "q2", "q3"},
            {}},
        ScriptCase{"EveryQueryFailsClosesWithAllFailedError",
                   steps({{Step::open(), Step::udpRead({{b("bad1"), b("bad2"), b("bad1")}},
                                                       {{ep(1), ep(2), ep(3)}})},
                          closeBoth(kAllFailed)}),
                   {"bad1", "bad2", "bad1"},
                   {}},
        ScriptCase{
            "OneDatagramBatchFailsClosesWithAllFailedError",
            steps({{Step::open(), Step::udpRead({{b("bad1")}}, {{ep(1)}})}, closeBoth(kAllFailed)}),
            {"bad1"},
            {}},
        ScriptCase{
            "AllFailedAfterASuccessfulBatch",
            steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
                    Step::udpWrite({b("a1")}, {ep(1)}), Step::udpRead({{b("bad2")}}, {{ep(2)}})},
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
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, std::nullopt)}, closeBoth()}),
                   {},
                   {}},
        ScriptCase{"DatagramsWithEmptyEndpointListEndTheFlow",
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, std::vector<Endpoint>{})},
                          closeBoth()}),
                   {},
                   {}},
        ScriptCase{"ReadErrorWithDatagramsClosesWithItUnresolved",
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}, kReadError)},
                          closeBoth(kReadError)}),
                   {},
                   {}},
        ScriptCase{"ReadErrorAfterABatch",
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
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
                   {Step::open(), Step::udpRead({{b("q1"), b("q2")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)}, kWriteError),
                    Step::closeWrite(kWriteError)},
                   {"q1", "q2"},
                   {"udp write: Broken pipe"}},
        // Lists of different lengths: only positions with both a datagram
        // and an endpoint are resolved; the rest is dropped silently.
        ScriptCase{
            "MoreDatagramsThanEndpointsDropsTheUnpairedDatagrams",
            steps({{Step::open(), Step::udpRead({{b("q1"), b("q2"), b("q3")}}, {{ep(1), ep(2)}}),
                    Step::udpWrite({b("a1"), b("a2")}, {ep(1), ep(2)})},
                   kEnd}),
            {"q1", "q2"},
            {}},
        ScriptCase{"MoreEndpointsThanDatagramsIgnoresTheExtraEndpoints",
                   steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1), ep(2), ep(3)}}),
                           Step::udpWrite({b("a1")}, {ep(1)})},
                          kEnd}),
                   {"q1"},
                   {}}),
    [](const auto& info) { return info.param.name; });

// --- Completion order, held steps and the provider's lifetime

TEST_F(UDPRelayTest, AnswersKeepQueryOrderWhateverOrderTheExchangesFinishIn) {
  // Starts sorted, so next_permutation() walks through all six orders.
  std::vector<std::size_t> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    // A flow's script is used up by one run, so each order gets its own resolver, flow and
    // provider; tasks_ and queue_ are shared.
    auto res = std::make_shared<FakeResolver>(queue_);
    auto flow = std::make_shared<FakeUDPFlow>(
        queue_,
        steps({{Step::open(), Step::udpRead({{b("q0"), b("q1"), b("q2")}}, {{ep(0), ep(1), ep(2)}}),
                Step::udpWrite({b("a0"), b("a1"), b("a2")}, {ep(0), ep(1), ep(2)})},
               kEnd}));
    auto p = DNSProxyProvider::create(
        tasks_, [res](const std::string&, double) -> std::shared_ptr<Resolver> { return res; });
    p->startProxy(Options{{"dohUrl", "https://resolver.test/"}}, [](OptError) {});
    ASSERT_TRUE(p->handleNewFlow(flow));
    run();
    ASSERT_EQ(res->pending(), (std::vector<std::size_t>{0, 1, 2}));  // all in flight together
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Open and read make 2 steps; the write would be the third. The check runs before each
      // answer, so it also covers the state after one and two answers.
      EXPECT_EQ(flow->script().consumed(), 2u) << "written before the last exchange finished";
      ASSERT_TRUE(res->answer(order[k], b("a" + std::to_string(order[k]))));
      run();
    }
    EXPECT_THAT(flow->verify(), IsEmpty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(UDPRelayTest, IdenticalQueriesAreResolvedSeparatelyAndPairedWithTheirOwnEndpoints) {
  auto flow =
      accept(steps({{Step::open(), Step::udpRead({{b("same"), b("same")}}, {{ep(1), ep(2)}}),
                     Step::udpWrite({b("first"), b("second")}, {ep(1), ep(2)})},
                    kEnd}));
  run();
  // Two entries show that equal queries are not merged.
  ASSERT_EQ(resolver_->messages(), (std::vector<Bytes>{b("same"), b("same")}));
  // Answered back to front: pairing by completion order would swap the answers, and pairing by
  // text could not tell the two queries apart.
  ASSERT_TRUE(resolver_->answer(1, b("second")));
  ASSERT_TRUE(resolver_->answer(0, b("first")));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

TEST_F(UDPRelayTest, NextReadWaitsForTheWriteCallback) {
  respond({{"q1", answerResult(b("a1"))}});
  auto flow = accept(steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
                             Step::udpWrite({b("a1")}, {ep(1)}).held()},
                            kEnd}));
  run();
  // Open, read and the write, whose completion is held; a second read would make it 4.
  EXPECT_EQ(flow->script().consumed(), 3u);
  EXPECT_THAT(flow->script().calls(), ElementsAre("open", "read", ::testing::StartsWith("write")));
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
  // Used by the Write case alone; the other two scripts are held before a query goes out.
  respond({{"q1", answerResult(b("a1"))}});
  auto flow = accept(GetParam().script);
  run();
  // Makes sure the relay got as far as the held step, or the rest would prove nothing.
  ASSERT_EQ(flow->script().heldCount(), 1u);
  const std::size_t queriesBefore = resolver_->issued();
  std::weak_ptr<DNSProxyProvider> weak = provider_;
  provider_.reset();
  // The fixture has just dropped its own reference, so expiry shows that the held callback has
  // none.
  ASSERT_TRUE(weak.expired()) << "a pending callback keeps the provider alive";
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  // In the Read case the released datagram q1 would add a query if the relay went on.
  EXPECT_EQ(resolver_->issued(), queriesBefore);
  EXPECT_THAT(logs_.errors(), IsEmpty());
}

// Open and Write complete with errors that a live provider logs and closes with, as the scripted
// cases above show, so silence here comes from the provider being gone.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, UDPProviderReleasedTest,
    ::testing::Values(ReleaseCase{"Open", {Step::open(kOpenError).held()}},
                      ReleaseCase{"Read",
                                  {Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}).held()}},
                      ReleaseCase{"Write",
                                  {Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
                                   Step::udpWrite({b("a1")}, {ep(1)}, kWriteError).held()}}),
    [](const auto& info) { return info.param.name; });

TEST_F(UDPRelayTest, BatchKeepsTheProviderUntilItsWriteIsIssued) {
  auto flow = accept({Step::open(), Step::udpRead({{b("q1"), b("q2")}}, {{ep(1), ep(2)}}),
                      Step::udpWrite({b("a1")}, {ep(1)})});
  run();
  std::weak_ptr<DNSProxyProvider> weak = provider_;
  provider_.reset();
  // Unlike a pending open, read or write, a batch being resolved holds the provider, so that its
  // answers can still be written.
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(resolver_->answer(0, b("a1")));
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(resolver_->fail(1, kTimeout));
  // Checked before run(): the last completion lets go of the provider inside the call to fail().
  // The write holds a1 alone, as q2 failed.
  EXPECT_TRUE(weak.expired());
  run();  // the write succeeds, but the provider is gone: no further read
  EXPECT_THAT(flow->verify(), IsEmpty());
}

TEST_F(UDPRelayTest, FlowKeepsItsResolverAfterStop) {
  respond({{"q1", answerResult(b("a1"))}, {"q2", answerResult(b("a2"))}});
  auto flow =
      accept(steps({{Step::open(), Step::udpRead({{b("q1")}}, {{ep(1)}}),
                     Step::udpWrite({b("a1")}, {ep(1)}).held(),
                     Step::udpRead({{b("q2")}}, {{ep(2)}}), Step::udpWrite({b("a2")}, {ep(2)})},
                    kEnd}));
  run();
  // The proxy stops while the write is held, so the second read and q2 come after the stop.
  provider_->stopProxy(0, [] {});
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver_->issued(), 2u);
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
    datagrams.push_back(b("q" + std::to_string(i)));
    endpoints.push_back(ep(i));
    // With 64 datagrams, positions 3, 8, ..., 63 fail: 13 failures, leaving 51 answers for the
    // expected write.
    if (i % 5 == 3) continue;  // these exchanges fail
    answers.push_back(b("a" + std::to_string(i)));
    answerEndpoints.push_back(ep(i));
  }
  auto flow = accept(steps({{Step::open(), Step::udpRead(datagrams, endpoints),
                             Step::udpWrite(answers, answerEndpoints)},
                            kEnd}));
  run();
  // No query has been answered yet, so the threads start with the whole batch in flight.
  ASSERT_EQ(resolver_->issued(), static_cast<std::size_t>(kDatagrams));

  // Holds the threads until the last one is running, so that their completions are likely to
  // overlap.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference, which holds
    // since the threads are joined below before the locals go.
    threads.emplace_back([&, t] {
      // Thread 0 takes 60, 56, ..., 0 and thread 3 takes 63, 59, ..., 3: 16 positions each, no
      // position twice.
      go.arrive_and_wait();
      // Thread t completes positions t, t + kThreads, ... from the back.
      for (int i = kDatagrams - kThreads + t; i >= 0; i -= kThreads) {
        if (i % 5 == 3) {
          resolver_->fail(static_cast<std::size_t>(i), kTimeout);
        } else {
          resolver_->answer(static_cast<std::size_t>(i), b("a" + std::to_string(i)));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Step 3 is the write, which needs the last completion; run() then plays its callback and the
  // closing steps.
  ASSERT_TRUE(flow->script().waitForConsumed(3));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
