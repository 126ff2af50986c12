// The TCP relay, driven through the provider with scripted flows, a fake
// resolver and a task runtime the test pumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the fakes

// Each char becomes one byte and no terminator is added, so b("q1") is two bytes and b("") is an
// empty message.
Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Takes the half-open range from..to, without bounds checks, so callers keep from <= to <= size.
// For example, slice(frame("q3"), 0, 3) gives 0, 2 and 'q'.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}
// The framing, written out independently of the relay.
Bytes frame(const Bytes& message) {
  // High byte first: 300 bytes give 1 and 44, since 300 = 1 * 256 + 44. The message must stay
  // within 65535 bytes, because the cast would wrap a larger quotient: 65536 / 256 = 256 becomes
  // 0.
  return cat({Bytes{static_cast<std::uint8_t>(message.size() / 256),
                    static_cast<std::uint8_t>(message.size() % 256)},
              message});
}
Bytes frame(const std::string& message) { return frame(b(message)); }

// The errors below are compared with what the relay passes to the flow's close calls, so a test
// can tell an error handed on unchanged from one the proxy made itself.
const FlowError kOpenError{"NEAppProxyErrorDomain", 1, "The operation could not be completed."};
// A connection reset as the Linux host reports it: domain "POSIX", ECONNRESET.
const FlowError kReadError{"POSIX", ECONNRESET, "Connection reset by peer"};
const FlowError kWriteError{"POSIX", EPIPE, "Broken pipe"};
const FlowError kTooLong{"VantelmoorDNSProxy", 3, "DNS answer too long for TCP framing"};
const DoHError kTimeout{DoHError::Kind::transport, "The request timed out."};

// Joins literal steps with the step lists that helpers such as closeBoth and byteByByte return,
// keeping their order. A braced list of Step alone could not splice those in.
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The usual ending: the client closes, seen as a read without data, and the relay closes both
// directions without an error.
const std::vector<Step> kEnd = steps({{Step::tcpRead(std::nullopt)}, closeBoth()});

// Provider, tasks and resolver share one queue, so a test decides when deferred work runs by
// calling run(). A test either installs a responder with respondWith or leaves queries pending and
// settles them by index with answer().
class TCPRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory ignores both arguments and returns the same fake each time, so queries from all
    // flows of a test land in one list. The lambda holds its own shared_ptr and does not depend on
    // the fixture's member.
    provider_ = DNSProxyProvider::create(
        tasks_,
        [r = resolver_](const std::string&, double) -> std::shared_ptr<Resolver> { return r; });
    bool started = false;
    // The queue is not pumped before the check below, so startProxy has to call its completion
    // before it returns.
    provider_->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}},
                          [&](OptError error) { started = !error; });
    ASSERT_TRUE(started);
  }

  // Queued callbacks and unanswered queries can own relay objects, even the provider, so they are
  // dropped here while the fixture's members still exist.
  void TearDown() override {
    queue_->clear();
    resolver_->dropPending();
  }

  // Hands the provider a new flow that will play the given steps. EXPECT is used because ASSERT
  // cannot appear in a function that returns a value. Tests keep the returned flow to release held
  // steps and to verify the script.
  std::shared_ptr<FakeTCPFlow> accept(const std::vector<Step>& steps) {
    auto flow = std::make_shared<FakeTCPFlow>(queue_, steps);
    EXPECT_TRUE(provider_->handleNewFlow(flow));
    return flow;
  }

  void run() { queue_->runUntilIdle(); }

  // The text of the queries the resolver has received so far, in the order it lists them, so that
  // a failed comparison prints readable names.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& m : resolver_->messages()) out.emplace_back(m.begin(), m.end());
    return out;
  }

  // Declaration order matters: tasks_ and resolver_ are built from queue_, so it comes first.
  // provider_ comes last and is therefore destroyed first, while the log capture and the fakes are
  // still there.
  std::shared_ptr<DeferredQueue> queue_ = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks_ = std::make_shared<ManualTasks>(queue_);
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>(queue_);
  LogCapture logs_;
  std::shared_ptr<DNSProxyProvider> provider_;
};

// --- Framing of answers

struct FrameCase {
  std::size_t size;
  std::optional<Bytes> prefix;  // none: cannot be framed
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter.
// Without it a failure would show the struct's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class FramedTCPTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramedTCPTest, PrefixesTheBigEndianLength) {
  Bytes message(GetParam().size);
  // The cast keeps the value modulo 256, so index 37 holds 259 - 256 = 3. As 7 is odd, the pattern
  // repeats only after 256 bytes, and a shifted or shortened payload would not compare equal.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  auto framed = DNSProxyProvider::framedTCP(message);
  if (!GetParam().prefix) {
    EXPECT_FALSE(framed.has_value());
    return;
  }
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(*framed, cat({*GetParam().prefix, message}));
}

// The sizes sit on both sides of each boundary: 255 to 256 carries into the high byte, and 65535
// to 65536 passes what two bytes can express. Zero is valid and yields just the prefix.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FramedTCPTest,
    ::testing::Values(FrameCase{0, Bytes{0, 0}}, FrameCase{1, Bytes{0, 1}},
                      FrameCase{255, Bytes{0, 255}}, FrameCase{256, Bytes{1, 0}},
                      FrameCase{300, Bytes{1, 44}}, FrameCase{65535, Bytes{255, 255}},
                      FrameCase{65536, std::nullopt}, FrameCase{70000, std::nullopt}));

// --- Whole flows, resolver answering by query text

const Bytes kBig(65535, 0x5a);  // the longest message DNS over TCP can carry

struct ScriptCase {
  std::string name;
  std::vector<Step> script;
  std::vector<std::string> queries;  // expected, in issue order
  std::vector<std::string> logs;     // expected error lines
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// TCPRelayTest already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class TCPScriptTest : public TCPRelayTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(TCPScriptTest, RelaysAsScripted) {
  // Keyed by the query's whole text, including the empty query and the 65535-byte one. The names
  // say what comes back: "long" is a short query with a 300-byte answer.
  std::map<std::string, QueryResult> table = {
      {"q1", answerResult(b("a1"))},
      {"q2", answerResult(b("a2"))},
      {"q3", answerResult(b("a3"))},
      {"", answerResult(b("empty-answered"))},
      {"long", answerResult(Bytes(300, 0x41))},
      {"longest", answerResult(kBig)},
      {"too-long", answerResult(Bytes(65536, 0x42))},
      {"bad", errorResult(kTimeout)},
      {std::string(kBig.begin(), kBig.end()), answerResult(b("big-answered"))}};
  // The table is captured by copy because the resolver keeps the responder, which may outlive this
  // function's locals. An unknown query fails the test but still gets an error result, so the flow
  // can end instead of waiting.
  resolver_->respondWith([table](const Bytes& message) {
    auto it = table.find(std::string(message.begin(), message.end()));
    if (it != table.end()) return it->second;
    ADD_FAILURE() << "unexpected query " << hex(message);
    return errorResult(DoHError{DoHError::Kind::invalidResponse, "unexpected"});
  });
  auto flow = accept(GetParam().script);
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  auto issued = queries();
  for (auto& q : issued) {
    // Keeps failure output readable: the longest query becomes "<65535 bytes>", the form the
    // expected list uses.
    if (q.size() > 64) q = "<" + std::to_string(q.size()) + " bytes>";
  }
  EXPECT_EQ(issued, GetParam().queries);
  // The comparison is exact, so a case with an empty list also checks that the relay logged no
  // error.
  EXPECT_EQ(logs_.errors(), GetParam().logs);
}

// One read per byte: frame("q1") turns into four reads, 0, 2, 'q' and '1', and the relay must not
// issue a query before the fourth.
std::vector<Step> byteByByte(const Bytes& bytes) {
  std::vector<Step> out;
  for (auto byte : bytes) out.push_back(Step::tcpRead(Bytes{byte}));
  return out;
}

// Eleven bytes: two frames of four, then 0, 2 and 'q' of the third. The case using it delivers the
// missing '3' in a later read.
const Bytes kTwoAndAHalf = cat({frame("q1"), frame("q2"), slice(frame("q3"), 0, 3)});

// Step order carries much of the meaning. Two writes with no read between them show that buffered
// frames are served before more data is requested. A read error discards even a complete frame
// delivered with it, while a client close discards a partial one without an error. A failed
// resolution or an unframeable answer closes both sides and leaves later frames unsent; a failed
// write closes just the write side. The longest query arrives as 40000 + 25537 bytes, which is
// 65535 plus the prefix.
INSTANTIATE_TEST_SUITE_P(
    Flows, TCPScriptTest,
    ::testing::Values(
        ScriptCase{
            "OneFrameThenClientCloses",
            steps({{Step::open(), Step::tcpRead(frame("q1")), Step::tcpWrite(frame("a1"))}, kEnd}),
            {"q1"},
            {}},
        ScriptCase{"EmptyBytesAlsoMeanTheClientClosed",
                   steps({{Step::open(), Step::tcpRead(frame("q1")), Step::tcpWrite(frame("a1")),
                           Step::tcpRead(Bytes{})},
                          closeBoth()}),
                   {"q1"},
                   {}},
        ScriptCase{
            "FrameDeliveredByteByByteIsAnsweredOnceAfterItsLastByte",
            steps({{Step::open()}, byteByByte(frame("q1")), {Step::tcpWrite(frame("a1"))}, kEnd}),
            {"q1"},
            {}},
        ScriptCase{"PrefixSplitAcrossReads",
                   steps({{Step::open(), Step::tcpRead(Bytes{0}),
                           Step::tcpRead(cat({Bytes{2}, b("q1"), frame("q2"), Bytes{0}})),
                           Step::tcpWrite(frame("a1")), Step::tcpWrite(frame("a2")),
                           Step::tcpRead(cat({Bytes{2}, b("q3")})), Step::tcpWrite(frame("a3"))},
                          kEnd}),
                   {"q1", "q2", "q3"},
                   {}},
        ScriptCase{"TwoFramesInOneReadAreAnsweredInOrderWithoutAnotherRead",
                   steps({{Step::open(), Step::tcpRead(cat({frame("q1"), frame("q2")})),
                           Step::tcpWrite(frame("a1")), Step::tcpWrite(frame("a2"))},
                          kEnd}),
                   {"q1", "q2"},
                   {}},
        ScriptCase{"FrameAndAHalfKeepsTheHalfForTheNextRead",
                   steps({{Step::open(), Step::tcpRead(kTwoAndAHalf), Step::tcpWrite(frame("a1")),
                           Step::tcpWrite(frame("a2")), Step::tcpRead(slice(frame("q3"), 3, 4)),
                           Step::tcpWrite(frame("a3"))},
                          kEnd}),
                   {"q1", "q2", "q3"},
                   {}},
        ScriptCase{"ZeroLengthFrameSendsAnEmptyQuery",
                   steps({{Step::open(), Step::tcpRead(Bytes{0, 0}),
                           Step::tcpWrite(frame("empty-answered"))},
                          kEnd}),
                   {""},
                   {}},
        ScriptCase{"AnswerOf300BytesIsPrefixedWith1And44",
                   steps({{Step::open(), Step::tcpRead(frame("long")),
                           Step::tcpWrite(cat({Bytes{1, 44}, Bytes(300, 0x41)}))},
                          kEnd}),
                   {"long"},
                   {}},
        ScriptCase{"LongestQueryAndAnswerFit",
                   steps({{Step::open(), Step::tcpRead(slice(frame(kBig), 0, 40000)),
                           Step::tcpRead(slice(frame(kBig), 40000, 65537)),
                           Step::tcpWrite(frame("big-answered")), Step::tcpRead(frame("longest")),
                           Step::tcpWrite(cat({Bytes{255, 255}, kBig}))},
                          kEnd}),
                   {"<65535 bytes>", "longest"},
                   {}},
        // An answer the prefix cannot describe ends the flow with an error of
        // the proxy's own (logged, since the client only sees the close).
        ScriptCase{"AnswerTooLongForTheFrameClosesTheFlow",
                   steps({{Step::open(), Step::tcpRead(cat({frame("too-long"), frame("q2")}))},
                          closeBoth(kTooLong)}),
                   {"too-long"},
                   {"tcp frame: DNS answer too long for TCP framing (65536 bytes)"}},
        ScriptCase{
            "ResolverFailureOnFirstOfThreeClosesWithItsErrorAndDropsTheRest",
            steps({{Step::open(), Step::tcpRead(cat({frame("bad"), frame("q2"), frame("q3")}))},
                   closeBoth(kTimeout.toFlowError())}),
            {"bad"},
            {"tcp doh: DoH transport error: The request timed out."}},
        ScriptCase{"ResolverFailureAfterAnAnswer",
                   steps({{Step::open(), Step::tcpRead(cat({frame("q1"), frame("bad")})),
                           Step::tcpWrite(frame("a1"))},
                          closeBoth(kTimeout.toFlowError())}),
                   {"q1", "bad"},
                   {"tcp doh: DoH transport error: The request timed out."}},
        ScriptCase{"ClientClosesMidFrameDropsItSilently",
                   steps({{Step::open(), Step::tcpRead(slice(frame("q1"), 0, 3)),
                           Step::tcpRead(std::nullopt)},
                          closeBoth()}),
                   {},
                   {}},
        ScriptCase{
            "ClientClosesInsideThePrefix",
            steps({{Step::open(), Step::tcpRead(Bytes{0}), Step::tcpRead(Bytes{})}, closeBoth()}),
            {},
            {}},
        ScriptCase{
            "ReadErrorWithCompleteFrameClosesWithItUnresolved",
            steps({{Step::open(), Step::tcpRead(frame("q1"), kReadError)}, closeBoth(kReadError)}),
            {},
            {}},
        ScriptCase{"ReadErrorMidFrame",
                   steps({{Step::open(), Step::tcpRead(slice(frame("q1"), 0, 2)),
                           Step::tcpRead(std::nullopt, kReadError)},
                          closeBoth(kReadError)}),
                   {},
                   {}},
        ScriptCase{"WriteFailureClosesOnlyTheWriteSideAndStops",
                   {Step::open(), Step::tcpRead(cat({frame("q1"), frame("q2")})),
                    Step::tcpWrite(frame("a1"), kWriteError), Step::closeWrite(kWriteError)},
                   {"q1"},
                   {}},
        ScriptCase{"OpenFailureLogsOnceAndClosesWithoutReading",
                   steps({{Step::open(kOpenError)}, closeBoth(kOpenError)}),
                   {},
                   {"tcp open: The operation could not be completed."}}),
    [](const auto& info) { return info.param.name; });

// --- One query at a time

TEST_F(TCPRelayTest, SecondFrameIsResolvedOnlyAfterTheFirstAnswerWasWritten) {
  // No responder is set, so each query waits for answer(). The held write keeps its completion
  // back until releaseHeld, which separates issuing the write from finishing it.
  auto flow = accept(steps({{Step::open(), Step::tcpRead(cat({frame("q1"), frame("q2")})),
                             Step::tcpWrite(frame("a1")).held(), Step::tcpWrite(frame("a2"))},
                            kEnd}));
  run();
  ASSERT_EQ(resolver_->issued(), 1u);
  ASSERT_TRUE(resolver_->answer(0, b("a1")));
  // This issues the write of a1, whose completion stays held, so q2 must still be waiting in the
  // relay's buffer.
  run();
  EXPECT_EQ(resolver_->issued(), 1u) << "second query sent before the first answer was written";
  // Releasing the completion and pumping the queue is what lets the relay move on to q2.
  ASSERT_TRUE(flow->releaseHeld());
  run();
  ASSERT_EQ(queries(), (std::vector<std::string>{"q1", "q2"}));
  ASSERT_TRUE(resolver_->answer(1, b("a2")));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

// --- The provider's lifetime

struct ReleaseCase {
  std::string name;
  std::vector<Step> script;  // ends with the held step
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class TCPProviderReleasedTest : public TCPRelayTest,
                                public ::testing::WithParamInterface<ReleaseCase> {};

// The held completion runs after the provider is gone: the relay must do
// nothing at all (no read, no query, no close, no log line).
TEST_P(TCPProviderReleasedTest, PendingCallbackDoesNothing) {
  // Every query is answered at once, so each script advances by itself to its held step.
  resolver_->respondWith([](const Bytes&) { return answerResult(b("a1")); });
  auto flow = accept(GetParam().script);
  run();
  // Confirms that the script really stopped at its held step; otherwise the checks below could
  // pass without testing a pending callback.
  ASSERT_EQ(flow->script().heldCount(), 1u);
  // Zero for the open and read cases, one for the two write cases, where q1 has already been
  // resolved.
  const std::size_t queriesBefore = resolver_->issued();
  std::weak_ptr<DNSProxyProvider> weak = provider_;
  // Drops the fixture's reference. The weak pointer expires only if the held completion does not
  // own the provider.
  provider_.reset();
  ASSERT_TRUE(weak.expired()) << "a pending callback keeps the provider alive";
  ASSERT_TRUE(flow->releaseHeld());
  run();
  // The scripts contain no steps after the held one, so a further read or a close would be
  // reported here as a deviation.
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver_->issued(), queriesBefore);
  EXPECT_THAT(logs_.errors(), IsEmpty());
}

// Each held completion carries something a live relay would act on: an open error to log, a
// complete frame to resolve, q2 still buffered, or a write error to close with.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, TCPProviderReleasedTest,
    ::testing::Values(ReleaseCase{"Open", {Step::open(kOpenError).held()}},
                      ReleaseCase{"Read", {Step::open(), Step::tcpRead(frame("q1")).held()}},
                      ReleaseCase{"WriteWithFramesLeft",
                                  {Step::open(), Step::tcpRead(cat({frame("q1"), frame("q2")})),
                                   Step::tcpWrite(frame("a1")).held()}},
                      ReleaseCase{"FailingWrite",
                                  {Step::open(), Step::tcpRead(frame("q1")),
                                   Step::tcpWrite(frame("a1"), kWriteError).held()}}),
    [](const auto& info) { return info.param.name; });

// The counterpart to the cases above: a query in progress does own the provider, so an answer that
// arrives late can still be framed and written.
TEST_F(TCPRelayTest, FrameTaskKeepsTheProviderUntilItsWriteIsIssued) {
  auto flow = accept(
      {Step::open(), Step::tcpRead(cat({frame("q1"), frame("q2")})), Step::tcpWrite(frame("a1"))});
  run();
  std::weak_ptr<DNSProxyProvider> weak = provider_;
  provider_.reset();
  // q1 is unanswered at this point, and the work waiting for it holds the remaining reference.
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(resolver_->answer(0, b("a1")));
  // There is no run() before this check: the write must be issued and the reference dropped by the
  // time answer() returns.
  EXPECT_TRUE(weak.expired());
  run();  // the write succeeds, but the provider is gone: q2 is never sent
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver_->issued(), 1u);
}

TEST_F(TCPRelayTest, FlowKeepsItsResolverAfterStop) {
  // Echoes the query behind "re:", so each answer shows which query it belongs to.
  resolver_->respondWith([](const Bytes& q) { return answerResult(cat({b("re:"), q})); });
  auto flow = accept(
      steps({{Step::open(), Step::tcpRead(frame("q1")), Step::tcpWrite(frame("re:q1")).held(),
              Step::tcpRead(frame("q2")), Step::tcpWrite(frame("re:q2"))},
             kEnd}));
  run();
  // The held write places the stop between the two queries. q2 is read afterwards and must still
  // be resolved through the resolver the flow started with.
  provider_->stopProxy(0, [] {});
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

// --- Flows served side by side, answers completing on other threads (also
// run under TSan)

TEST_F(TCPRelayTest, ConcurrentFlowsEachGetTheirOwnAnswers) {
  constexpr int kFlows = 4;
  std::vector<std::shared_ptr<FakeTCPFlow>> flows;
  for (int i = 0; i < kFlows; ++i) {
    const std::string n = std::to_string(i);
    flows.push_back(accept(steps(
        {{Step::open(), Step::tcpRead(frame("q" + n)), Step::tcpWrite(frame("a" + n))}, kEnd})));
  }
  run();
  // Without a responder all four queries stay pending, so every index used by the threads below is
  // valid.
  ASSERT_EQ(resolver_->issued(), static_cast<std::size_t>(kFlows));
  // Fetched before the threads start and only read by them, so they need no lock for it.
  const auto messages = resolver_->messages();

  // Makes the threads wait for one another, so that the four answers are delivered as close
  // together as possible.
  std::latch go(kFlows);
  std::vector<std::thread> threads;
  for (int t = 0; t < kFlows; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      const auto& q = messages[static_cast<std::size_t>(t)];
      // The answer is derived from the query's own text, not from t: "q2" becomes "a2". The test
      // therefore does not depend on the order in which the flows issued their queries.
      resolver_->answer(static_cast<std::size_t>(t), cat({b("a"), Bytes(q.begin() + 1, q.end())}));
    });
  }
  // The threads use the latch and the message list by reference, so they must finish before this
  // function leaves.
  for (auto& thread : threads) thread.join();
  // Three steps cover open, read and write. Waiting for them ensures each answer has been written
  // before the queue is pumped for the client's close.
  for (auto& flow : flows) ASSERT_TRUE(flow->script().waitForConsumed(3));
  run();
  for (auto& flow : flows) EXPECT_THAT(flow->verify(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
