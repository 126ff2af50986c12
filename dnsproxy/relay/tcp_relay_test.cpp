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
#include "testing/dns_query.h"
#include "testing/fake_flows.h"
#include "testing/fake_resolver.h"
#include "testing/manual_tasks.h"

namespace vantelmoor::dnsproxy {
namespace {

using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the fakes

// Copies the characters without a terminator, so b("a1") is exactly the two bytes 0x61 0x31.
Bytes b(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Copies the half-open range [from, to). Nothing is checked: from <= to <= bytes.size() must hold,
// otherwise the iterators leave the vector.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}
// The framing, written out independently of the relay.
Bytes frame(const Bytes& message) {
  // For 300 bytes the prefix is 300 / 256 = 1 and 300 % 256 = 44. The casts would wrap above
  // 65,535 bytes, so longer messages must not be framed with this helper.
  return cat({Bytes{static_cast<std::uint8_t>(message.size() / 256),
                    static_cast<std::uint8_t>(message.size() % 256)},
              message});
}
// Lets scripts write answers as text: frame("a1") is 0, 2, 'a', '1'.
Bytes frame(const std::string& message) { return frame(b(message)); }
// A DNS query (RD set, one question of type A, class IN) for the one-label
// name `label`.
Bytes q(const std::string& label) { return dnsQuery(0x1234, label); }
// The label of a query made by q() (bytes after its question ignored), or
// "?" for anything else.
std::string labelOf(const Bytes& message) {
  // The label's length byte follows the 12-byte DNS header, and after the label come the root
  // byte, two bytes of type and two of class, which are the 5 added here. For "q1" that asks for
  // 13 + 2 + 5 = 20 bytes. The size test against 13 has to come first, because the second test
  // reads message[12].
  if (message.size() < 13 || message.size() < 13u + message[12] + 5) return "?";
  return std::string(message.begin() + 13, message.begin() + 13 + message[12]);
}
// q("q1") with the QR bit set: a response, not a query.
const Bytes kResponse = [] {
  // The QR bit is the top bit of the third header byte, so the message stays well formed in every
  // other respect and can only be refused for being a response.
  Bytes out = q("q1");
  out[2] |= 0x80;
  return out;
}();
// The rest of a frame whose first `start` bytes an earlier read delivered; start == bytes.size()
// gives an empty result.
Bytes from(const Bytes& bytes, std::size_t start) { return slice(bytes, start, bytes.size()); }

const FlowError kOpenError{"NEAppProxyErrorDomain", 1, "The operation could not be completed."};
// A connection reset as the Linux host reports it: domain "POSIX", ECONNRESET.
const FlowError kReadError{"POSIX", ECONNRESET, "Connection reset by peer"};
const FlowError kWriteError{"POSIX", EPIPE, "Broken pipe"};
// Spelled out here instead of taken from the relay, so a change of the error's domain, code or
// text there has to be repeated here. The same text appears in the log line expected for an
// overlong answer.
const FlowError kTooLong{"VantelmoorDNSProxy", 3, "DNS answer too long for TCP framing"};
// The transport kind decides the wording: logged by the relay, this error reads "tcp doh: DoH
// transport error: The request timed out."
const DoHError kTimeout{DoHError::Kind::kTransport, "The request timed out."};

// Joins groups of steps into one script, so that single steps in braces can be mixed with helpers
// that return several, such as closeBoth() and byteByByte().
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The usual end of a script: the relay reads once more after its last answer, learns that the
// client has closed, and closes both directions without an error. A script ending in kEnd
// therefore also checks that the relay went back to reading.
const std::vector<Step> kEnd = steps({{Step::tcpRead(std::nullopt)}, closeBoth()});

// Members public, as the tests read them directly.
class TCPRelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The factory ignores the URL, timeout and upstream options and hands out the fixture's one
    // fake, so the tests can inspect and answer whatever the provider sends.
    provider = DNSProxyProvider::create(
        tasks,
        [r = resolver](const std::string&, double,
                       const UpstreamOptions&) -> std::shared_ptr<Resolver> { return r; });
    bool started = false;
    provider->startProxy(Options{{"dohUrl", "https://resolver.test/dns-query"}},
                         [&](OptError error) { started = !error; });
    // Checked without pumping the queue first: startProxy has to call its completion before it
    // returns. A failure here also keeps the test body from running.
    ASSERT_TRUE(started);
  }

  // Work left over from a test holds references: the callback of an unanswered query owns the
  // provider, the flow and the resolver it was given to. Dropping both kinds of pending work
  // breaks such cycles, so nothing outlives the test.
  void TearDown() override {
    queue->clear();
    resolver->dropPending();
  }

  std::shared_ptr<FakeTCPFlow> accept(const std::vector<Step>& steps) {
    auto flow = std::make_shared<FakeTCPFlow>(queue, steps);
    // EXPECT is needed here, since ASSERT returns without a value and this function has to return
    // the flow.
    EXPECT_TRUE(provider->handleNewFlow(flow));
    return flow;
  }

  void run() { queue->runUntilIdle(); }

  // The labels in the order the resolver received the messages; a message that q() could not have
  // built shows up as "?".
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& m : resolver->messages()) out.push_back(labelOf(m));
    return out;
  }

  // The order of these members matters. The queue comes first because the initialisers of tasks
  // and resolver use it, and the provider comes last so that the fixture's reference to it is
  // released before logs, resolver, tasks and queue are destroyed.
  std::shared_ptr<DeferredQueue> queue = std::make_shared<DeferredQueue>();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>(queue);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(queue);
  LogCapture logs;
  std::shared_ptr<DNSProxyProvider> provider;
};

// --- Framing of answers

struct FrameCase {
  std::size_t size;
  std::optional<Bytes> prefix;  // none: cannot be framed
};

// GoogleTest finds this overload through the argument's type and uses it in messages about the
// parameter, instead of dumping the object's bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class FramedTCPTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramedTCPTest, PrefixesTheBigEndianLength) {
  Bytes message(GetParam().size);
  // Since 7 is odd, i * 7 modulo 256 takes 256 different values before it repeats, so an answer
  // copied with a shift or a missing byte does not compare equal.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  auto framed = DNSProxyProvider::framedTCP(message);
  if (!GetParam().prefix) {
    EXPECT_FALSE(framed.has_value());
    return;
  }
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(*framed, cat({*GetParam().prefix, message}));
}

// The sizes sit on both sides of each boundary: 255 to 256, where the high byte of the prefix
// becomes non-zero, and 65,535 to 65,536, where framing must be refused. 70,000 shows why refusing
// matters: taken modulo 65,536 it would announce 4,464 bytes, and the client would read the
// remainder as further frames.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FramedTCPTest,
    ::testing::Values(FrameCase{0, Bytes{0, 0}}, FrameCase{1, Bytes{0, 1}},
                      FrameCase{255, Bytes{0, 255}}, FrameCase{256, Bytes{1, 0}},
                      FrameCase{300, Bytes{1, 44}}, FrameCase{65535, Bytes{255, 255}},
                      FrameCase{65536, std::nullopt}, FrameCase{70000, std::nullopt}));

// --- Whole flows, resolver answering by query text

const Bytes kBig(65535, 0x5a);  // the longest message DNS over TCP can carry
// A query of that length: a question for "big", then filler.
const Bytes kBigQuery = [] {
  // The filler comes after the question, so labelOf() still yields "big" and the answer table
  // finds its entry. The relay in turn must accept a query with bytes after its question.
  Bytes out = q("big");
  out.resize(65535, 0x5a);
  return out;
}();

// One scripted conversation with everything it should cause: the script fixes the relay's reads,
// writes and closes and their order, the two lists what reaches the resolver and the log.
struct ScriptCase {
  std::string name;
  std::vector<Step> script;
  std::vector<std::string> queries;  // expected, in issue order
  std::vector<std::string> logs;     // expected error lines
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface is used because TCPRelayTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class TCPScriptTest : public TCPRelayTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(TCPScriptTest, RelaysAsScripted) {
  // Answers are looked up by label and not by arrival order, so the order of queries is checked
  // only by the comparison further down. "too-long" gets 65,536 bytes, one more than the prefix
  // can describe, and "bad" gets an error in place of an answer.
  std::map<std::string, QueryResult> table = {
      {"q1", answerResult(b("a1"))},   {"q2", answerResult(b("a2"))},
      {"q3", answerResult(b("a3"))},   {"long", answerResult(Bytes(300, 0x41))},
      {"longest", answerResult(kBig)}, {"too-long", answerResult(Bytes(65536, 0x42))},
      {"bad", errorResult(kTimeout)},  {"big", answerResult(b("big-answered"))}};
  resolver->respondWith([table](const Bytes& message) {
    auto it = table.find(labelOf(message));
    if (it != table.end()) return it->second;
    // Fails the test, yet still completes the query: a query left without a result would leave the
    // flow waiting and hide what happened after it.
    ADD_FAILURE() << "unexpected query " << hex(message);
    return errorResult(DoHError{DoHError::Kind::kInvalidResponse, "unexpected"});
  });
  auto flow = accept(GetParam().script);
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(queries(), GetParam().queries);
  // Compared as whole lists, so an additional error line fails a case just as a missing one does.
  EXPECT_EQ(logs.errors(), GetParam().logs);
}

// One read per byte. The relay has to carry the growing start of the frame from read to read and
// must not query before the final byte is in.
std::vector<Step> byteByByte(const Bytes& bytes) {
  std::vector<Step> out;
  for (auto byte : bytes) out.push_back(Step::tcpRead(Bytes{byte}));
  return out;
}

// The half is the third frame's first 3 bytes: its two-byte prefix and one byte of the message.
// The relay then knows the length but must wait, and the script's next read continues from byte 3.
const Bytes kTwoAndAHalf = cat({frame(q("q1")), frame(q("q2")), slice(frame(q("q3")), 0, 3)});

// In the garbage case four frames go before q1: an empty one, a single byte, a response and twelve
// 'x'. They are counted together and logged as 4 when q1 is found. The longest query is 65,535 + 2
// = 65,537 bytes framed, delivered in two reads cut at 40,000. A read that brings both data and an
// error counts as failed, so its complete frame is never resolved. Only a failed write closes one
// direction; the other endings close both. The names must be unique, as they become test names.
INSTANTIATE_TEST_SUITE_P(
    Flows, TCPScriptTest,
    ::testing::Values(
        ScriptCase{
            "OneFrameThenClientCloses",
            steps({{Step::open(), Step::tcpRead(frame(q("q1"))), Step::tcpWrite(frame("a1"))},
                   kEnd}),
            {"q1"},
            {}},
        ScriptCase{"EmptyBytesAlsoMeanTheClientClosed",
                   steps({{Step::open(), Step::tcpRead(frame(q("q1"))), Step::tcpWrite(frame("a1")),
                           Step::tcpRead(Bytes{})},
                          closeBoth()}),
                   {"q1"},
                   {}},
        ScriptCase{
            "FrameDeliveredByteByByteIsAnsweredOnceAfterItsLastByte",
            steps(
                {{Step::open()}, byteByByte(frame(q("q1"))), {Step::tcpWrite(frame("a1"))}, kEnd}),
            {"q1"},
            {}},
        ScriptCase{"PrefixSplitAcrossReads",
                   steps({{Step::open(), Step::tcpRead(slice(frame(q("q1")), 0, 1)),
                           Step::tcpRead(cat({from(frame(q("q1")), 1), frame(q("q2")),
                                              slice(frame(q("q3")), 0, 1)})),
                           Step::tcpWrite(frame("a1")), Step::tcpWrite(frame("a2")),
                           Step::tcpRead(from(frame(q("q3")), 1)), Step::tcpWrite(frame("a3"))},
                          kEnd}),
                   {"q1", "q2", "q3"},
                   {}},
        ScriptCase{"TwoFramesInOneReadAreAnsweredInOrderWithoutAnotherRead",
                   steps({{Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("q2"))})),
                           Step::tcpWrite(frame("a1")), Step::tcpWrite(frame("a2"))},
                          kEnd}),
                   {"q1", "q2"},
                   {}},
        ScriptCase{"FrameAndAHalfKeepsTheHalfForTheNextRead",
                   steps({{Step::open(), Step::tcpRead(kTwoAndAHalf), Step::tcpWrite(frame("a1")),
                           Step::tcpWrite(frame("a2")), Step::tcpRead(from(frame(q("q3")), 3)),
                           Step::tcpWrite(frame("a3"))},
                          kEnd}),
                   {"q1", "q2", "q3"},
                   {}},
        // Frames that hold no plausible query never reach the resolver; the
        // count is logged and the stream goes on.
        ScriptCase{"GarbageFramesAreDroppedAndTheStreamGoesOn",
                   steps({{Step::open(),
                           Step::tcpRead(cat({Bytes{0, 0}, frame("\x7f"), frame(kResponse),
                                              frame(std::string(12, 'x')), frame(q("q1")),
                                              frame(q("q2"))})),
                           Step::tcpWrite(frame("a1")), Step::tcpWrite(frame("a2"))},
                          kEnd}),
                   {"q1", "q2"},
                   {"dropped 4 malformed DNS queries (not sent to the resolver)"}},
        ScriptCase{"GarbageAfterTheLastQueryIsDroppedBeforeReadingOn",
                   steps({{Step::open(), Step::tcpRead(cat({frame(q("q1")), frame("\x7f")})),
                           Step::tcpWrite(frame("a1"))},
                          kEnd}),
                   {"q1"},
                   {"dropped 1 malformed DNS queries (not sent to the resolver)"}},
        ScriptCase{"AnswerOf300BytesIsPrefixedWith1And44",
                   steps({{Step::open(), Step::tcpRead(frame(q("long"))),
                           Step::tcpWrite(cat({Bytes{1, 44}, Bytes(300, 0x41)}))},
                          kEnd}),
                   {"long"},
                   {}},
        ScriptCase{
            "LongestQueryAndAnswerFit",
            steps({{Step::open(), Step::tcpRead(slice(frame(kBigQuery), 0, 40000)),
                    Step::tcpRead(slice(frame(kBigQuery), 40000, 65537)),
                    Step::tcpWrite(frame("big-answered")), Step::tcpRead(frame(q("longest"))),
                    Step::tcpWrite(cat({Bytes{255, 255}, kBig}))},
                   kEnd}),
            {"big", "longest"},
            {}},
        // An answer the prefix cannot describe ends the flow with an error of
        // the proxy's own (logged, since the client only sees the close).
        ScriptCase{
            "AnswerTooLongForTheFrameClosesTheFlow",
            steps({{Step::open(), Step::tcpRead(cat({frame(q("too-long")), frame(q("q2"))}))},
                   closeBoth(kTooLong)}),
            {"too-long"},
            {"tcp frame: DNS answer too long for TCP framing (65536 bytes)"}},
        ScriptCase{"ResolverFailureOnFirstOfThreeClosesWithItsErrorAndDropsTheRest",
                   steps({{Step::open(),
                           Step::tcpRead(cat({frame(q("bad")), frame(q("q2")), frame(q("q3"))}))},
                          closeBoth(kTimeout.toFlowError())}),
                   {"bad"},
                   {"tcp doh: DoH transport error: The request timed out."}},
        ScriptCase{"ResolverFailureAfterAnAnswer",
                   steps({{Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("bad"))})),
                           Step::tcpWrite(frame("a1"))},
                          closeBoth(kTimeout.toFlowError())}),
                   {"q1", "bad"},
                   {"tcp doh: DoH transport error: The request timed out."}},
        ScriptCase{"ClientClosesMidFrameDropsItSilently",
                   steps({{Step::open(), Step::tcpRead(slice(frame(q("q1")), 0, 3)),
                           Step::tcpRead(std::nullopt)},
                          closeBoth()}),
                   {},
                   {}},
        ScriptCase{
            "ClientClosesInsideThePrefix",
            steps({{Step::open(), Step::tcpRead(Bytes{0}), Step::tcpRead(Bytes{})}, closeBoth()}),
            {},
            {}},
        ScriptCase{"ReadErrorWithCompleteFrameClosesWithItUnresolved",
                   steps({{Step::open(), Step::tcpRead(frame(q("q1")), kReadError)},
                          closeBoth(kReadError)}),
                   {},
                   {}},
        ScriptCase{"ReadErrorMidFrame",
                   steps({{Step::open(), Step::tcpRead(slice(frame(q("q1")), 0, 2)),
                           Step::tcpRead(std::nullopt, kReadError)},
                          closeBoth(kReadError)}),
                   {},
                   {}},
        ScriptCase{"WriteFailureClosesOnlyTheWriteSideAndStops",
                   {Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("q2"))})),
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
  // held() keeps back the completion of the first write until releaseHeld(), which opens a gap
  // between issuing the write and learning that it succeeded. Both frames arrive in one read, so
  // q2 is already in the relay's buffer during that gap.
  auto flow = accept(steps({{Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("q2"))})),
                             Step::tcpWrite(frame("a1")).held(), Step::tcpWrite(frame("a2"))},
                            kEnd}));
  run();
  ASSERT_EQ(resolver->issued(), 1u);
  ASSERT_TRUE(resolver->answer(0, b("a1")));
  run();
  // By now a1 has been handed to the flow, but the write callback has not run. That callback is
  // what continues with the rest of the buffer, so q2 must still be waiting.
  EXPECT_EQ(resolver->issued(), 1u) << "second query sent before the first answer was written";
  ASSERT_TRUE(flow->releaseHeld());
  run();
  ASSERT_EQ(queries(), (std::vector<std::string>{"q1", "q2"}));
  ASSERT_TRUE(resolver->answer(1, b("a2")));
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
}

// --- The provider's lifetime

struct ReleaseCase {
  std::string name;
  // Nothing may follow the held step: whatever the relay does after the release is then a step the
  // script does not contain.
  std::vector<Step> script;  // ends with the held step
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class TCPProviderReleasedTest : public TCPRelayTest,
                                public ::testing::WithParamInterface<ReleaseCase> {};

// The held completion runs after the provider is gone: the relay must do
// nothing at all (no read, no query, no close, no log line).
TEST_P(TCPProviderReleasedTest, PendingCallbackDoesNothing) {
  // Answering at once lets each script run up to its held step without help from the test,
  // including those that hold the write.
  resolver->respondWith([](const Bytes&) { return answerResult(b("a1")); });
  auto flow = accept(GetParam().script);
  run();
  ASSERT_EQ(flow->script().heldCount(), 1u);
  // Depends on the case: 0 when the open or the read is held, 1 when the write is.
  const std::size_t queriesBefore = resolver->issued();
  std::weak_ptr<DNSProxyProvider> weak = provider;
  provider.reset();
  // The fixture held the last strong reference, so the pending callback may hold only a weak one.
  // This has to be established before the release, or the rest would test a provider that is still
  // alive.
  ASSERT_TRUE(weak.expired()) << "a pending callback keeps the provider alive";
  ASSERT_TRUE(flow->releaseHeld());
  run();
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver->issued(), queriesBefore);
  EXPECT_THAT(logs.errors(), IsEmpty());
}

// Covers the three platform callbacks of the relay, each at a point where a living provider would
// act: log and close after the failed open, send q1 after the read, send q2 after the good write,
// close the write side after the failed one.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, TCPProviderReleasedTest,
    ::testing::Values(ReleaseCase{"Open", {Step::open(kOpenError).held()}},
                      ReleaseCase{"Read", {Step::open(), Step::tcpRead(frame(q("q1"))).held()}},
                      ReleaseCase{
                          "WriteWithFramesLeft",
                          {Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("q2"))})),
                           Step::tcpWrite(frame("a1")).held()}},
                      ReleaseCase{"FailingWrite",
                                  {Step::open(), Step::tcpRead(frame(q("q1"))),
                                   Step::tcpWrite(frame("a1"), kWriteError).held()}}),
    [](const auto& info) { return info.param.name; });

// The opposite of the released cases: here a query is pending instead of a platform callback, and
// its callback owns the provider, so an answer under way still reaches the client.
TEST_F(TCPRelayTest, FrameTaskKeepsTheProviderUntilItsWriteIsIssued) {
  auto flow = accept({Step::open(), Step::tcpRead(cat({frame(q("q1")), frame(q("q2"))})),
                      Step::tcpWrite(frame("a1"))});
  // No automatic answer is set up, so the run stops with q1 issued and unanswered.
  run();
  std::weak_ptr<DNSProxyProvider> weak = provider;
  provider.reset();
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(resolver->answer(0, b("a1")));
  // Checked before run(), that is, before the write's completion: the query callback must give up
  // the provider as soon as it has issued the write, not when the write is done.
  EXPECT_TRUE(weak.expired());
  run();  // the write succeeds, but the provider is gone: q2 is never sent
  EXPECT_THAT(flow->verify(), IsEmpty());
  EXPECT_EQ(resolver->issued(), 1u);
}

TEST_F(TCPRelayTest, FlowKeepsItsResolverAfterStop) {
  // Echoing the label ties each answer to its query, so "re:q2" can only be the reply to the query
  // read after the stop.
  resolver->respondWith([](const Bytes& query) { return answerResult(b("re:" + labelOf(query))); });
  auto flow = accept(
      steps({{Step::open(), Step::tcpRead(frame(q("q1"))), Step::tcpWrite(frame("re:q1")).held(),
              Step::tcpRead(frame(q("q2"))), Step::tcpWrite(frame("re:q2"))},
             kEnd}));
  run();
  // The stop falls between the first answer's write and its completion. The callbacks carry the
  // resolver the flow was accepted with, so the flow reads on and resolves q2 without asking the
  // provider for one.
  provider->stopProxy(0, [] {});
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
        {{Step::open(), Step::tcpRead(frame(q("q" + n))), Step::tcpWrite(frame("a" + n))}, kEnd})));
  }
  run();
  // All flows wait for an answer at the same time; one query at a time is a limit per flow, not
  // for the provider.
  ASSERT_EQ(resolver->issued(), static_cast<std::size_t>(kFlows));
  // Taken before the threads start. Position t in this list is also the index that answer()
  // expects.
  const auto messages = resolver->messages();

  // Holds every thread until the last has arrived, so the answers complete as close together as
  // possible and the callbacks really overlap.
  std::latch go(kFlows);
  std::vector<std::thread> threads;
  for (int t = 0; t < kFlows; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      const auto& q = messages[static_cast<std::size_t>(t)];
      // The answer is derived from the message itself: label "q2" becomes "a2". Each flow thus
      // gets the answer its script expects even if the queries were not issued in the order of the
      // flows.
      resolver->answer(static_cast<std::size_t>(t), b("a" + labelOf(q).substr(1)));
    });
  }
  for (auto& thread : threads) thread.join();
  // Three steps are open, read and write. The closing read belongs to the write's completion,
  // which the run() below delivers on this thread.
  for (auto& flow : flows) ASSERT_TRUE(flow->script().waitForConsumed(3));
  run();
  for (auto& flow : flows) EXPECT_THAT(flow->verify(), IsEmpty());
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
