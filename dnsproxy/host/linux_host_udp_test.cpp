// The Linux host's UDP side on real loopback sockets: flows per client
// address, batches, local endpoints, queue bounds, idle ends, caps, declines
// and IPv6. Ordering comes from the flows' completion events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <span>

#include "linux_host.h"
#include "proxy_metrics.h"
#include "testing/dns_query.h"
#include "testing/linux_host_fixture.h"

namespace vantelmoor::dnsproxy::linuxhost {
namespace {

using dnsproxy::testing::dnsName;
using dnsproxy::testing::dnsQuery;
using ::testing::ElementsAre;

// --- UDP

TEST_F(LinuxHostTest, UdpClientsBecomeFlowsWithBatchesAndAnswersFromTheAddressUsed) {
  // One shard: the kernel picks a shard by the whole address pair, so one
  // client's datagrams to two local addresses may reach two shards (and
  // form a flow on each).
  LinuxHostOptions options;
  options.shards = 1;
  serve(options, "0.0.0.0:0");  // any local address: each datagram says which one was used
  UdpClient a, b;
  a.sendTo("127.0.0.2", port, "a1");
  a.sendTo("127.0.0.2", port, "a2");
  a.sendTo("127.0.0.2", port, "a3");
  b.sendTo("127.0.0.1", port, "b1");
  auto flowA = consumer.next<UDPFlow>();
  auto flowB = consumer.next<UDPFlow>();  // offered after a's three datagrams were queued
  ASSERT_TRUE(flowA && flowB);
  EXPECT_EQ(consumer.flows.size(), 0u);
  EXPECT_EQ(openFlow(*flowA), std::nullopt);
  EXPECT_EQ(openFlow(*flowB), std::nullopt);

  const Endpoint viaTwo{"127.0.0.2", port};
  const Endpoint viaOne{"127.0.0.1", port};
  UdpRead readA = readUdp(*flowA);
  EXPECT_EQ(readA.error, std::nullopt);
  ASSERT_TRUE(readA.datagrams && readA.endpoints);
  EXPECT_THAT(*readA.datagrams, ElementsAre(bytes("a1"), bytes("a2"), bytes("a3")));
  EXPECT_THAT(*readA.endpoints, ElementsAre(viaTwo, viaTwo, viaTwo));
  UdpRead readB = readUdp(*flowB);
  ASSERT_TRUE(readB.datagrams && readB.endpoints);
  EXPECT_THAT(*readB.datagrams, ElementsAre(bytes("b1")));
  EXPECT_THAT(*readB.endpoints, ElementsAre(viaOne));

  EXPECT_EQ(writeUdp(*flowA, {bytes("x1"), bytes("x2")}, {viaTwo, viaTwo}), std::nullopt);
  EXPECT_EQ(writeUdp(*flowB, {bytes("y1")}, {viaOne}), std::nullopt);
  for (const char* expected : {"x1", "x2"}) {
    Received got = a.receive();
    EXPECT_EQ(got.data, expected);
    EXPECT_EQ(got.host, "127.0.0.2");
    EXPECT_EQ(got.port, port);
  }
  Received got = b.receive();
  EXPECT_EQ(got.data, "y1");
  EXPECT_EQ(got.host, "127.0.0.1");
  EXPECT_EQ(got.port, port);

  // A read with nothing queued waits for the client's next datagram.
  Events<UdpRead> pending;
  readUdpInto(*flowA, pending);
  a.sendTo("127.0.0.2", port, "a4");
  auto later = pending.pop();
  ASSERT_TRUE(later && later->datagrams);
  EXPECT_THAT(*later->datagrams, ElementsAre(bytes("a4")));
}

// The listener's answers at once (a cache's hits): a query the answerer
// takes is answered from the address it was sent to, fitted to the
// client's limit, and reaches no flow; what it declines, and datagrams that
// are no query at all (never offered to it), go to the client's flow.
TEST_F(LinuxHostTest, UdpQueriesAnsweredAtOnceReachNoFlow) {
  LinuxHostOptions options;
  options.shards = 1;
  std::atomic<int> offered{0};
  auto quick = [&offered](std::span<const std::uint8_t> query) -> std::optional<Bytes> {
    offered.fetch_add(1);
    const Bytes hit = dnsName("hit.test");
    const Bytes big = dnsName("big.test");
    Bytes answer(query.begin(), query.end());
    answer[2] |= 0x80;  // QR
    auto names = [&](const Bytes& name) {
      return query.size() >= 12 + name.size() &&
             std::equal(name.begin(), name.end(), query.begin() + 12);
    };
    if (names(hit)) return answer;
    if (names(big)) {
      answer.resize(answer.size() + 1000);  // larger than 512: cut, TC set
      return answer;
    }
    return std::nullopt;
  };
  serve(options, "0.0.0.0:0", quick);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const auto answersBefore = metrics::total(metrics::Counter::kAnswersRcode0);

  UdpClient a;
  a.sendTo("127.0.0.2", port, text(dnsQuery(0x1234, "hit.test")));
  Received got = a.receive();
  EXPECT_EQ(got.host, "127.0.0.2");
  Bytes expected = dnsQuery(0x1234, "hit.test");
  expected[2] |= 0x80;
  EXPECT_EQ(got.data, text(expected));

  a.sendTo("127.0.0.1", port, text(dnsQuery(7, "big.test")));
  got = a.receive();
  ASSERT_EQ(got.data.size(), dnsQuery(7, "big.test").size());   // header and question
  EXPECT_NE(static_cast<std::uint8_t>(got.data[2]) & 0x02, 0);  // TC
  EXPECT_EQ(got.host, "127.0.0.1");

  // A burst larger than one receive call: every query answered.
  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) {
    a.sendTo("127.0.0.1", port, text(dnsQuery(static_cast<std::uint16_t>(i), "hit.test")));
  }
  std::set<std::uint16_t> ids;
  for (int i = 0; i < kBurst; ++i) {
    got = a.receive();
    ASSERT_GE(got.data.size(), 2u);
    ids.insert(static_cast<std::uint16_t>(static_cast<std::uint8_t>(got.data[0]) << 8 |
                                          static_cast<std::uint8_t>(got.data[1])));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(offered.load(), kBurst + 2);
  EXPECT_EQ(metrics::total(metrics::Counter::kAnswersRcode0) - answersBefore, kBurst + 2u);

  // Declined, then not a query: both to the flow, in order; the hits
  // before made none.
  a.sendTo("127.0.0.1", port, text(dnsQuery(9, "miss.test")));
  a.sendTo("127.0.0.1", port, "not a query");
  auto flow = consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  EXPECT_EQ(openFlow(*flow), std::nullopt);
  std::vector<Bytes> batch;
  while (batch.size() < 2) {
    UdpRead read = readUdp(*flow);
    ASSERT_TRUE(read.datagrams);
    batch.insert(batch.end(), read.datagrams->begin(), read.datagrams->end());
  }
  EXPECT_THAT(batch, ElementsAre(dnsQuery(9, "miss.test"), bytes("not a query")));
  EXPECT_EQ(offered.load(), kBurst + 3);
  EXPECT_EQ(consumer.flows.size(), 0u);
}

// A client whose flow is busy with a batch (its relay waiting for the
// upstream) gets another flow for its next datagram, up to the per-client
// cap; a flow that asks for its next read takes the client's datagrams
// again before any new flow is made.
TEST_F(LinuxHostTest, UdpBusyClientGetsAnotherFlowUpToItsCap) {
  LinuxHostOptions options;
  options.shards = 1;
  options.maxUdpFlowsPerClient = 2;
  serve(options);
  UdpClient a, b;
  const Endpoint local{"127.0.0.1", port};
  a.sendTo("127.0.0.1", port, "q1");
  auto first = consumer.next<UDPFlow>();
  ASSERT_TRUE(first);
  UdpRead read = readUdp(*first);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q1")));

  a.sendTo("127.0.0.1", port, "q2");  // the first flow is busy: a second one
  auto second = consumer.next<UDPFlow>();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  read = readUdp(*second);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q2")));

  // Both busy, at the cap: no third flow; each datagram queues on the
  // client's flow with the shortest queue (b's flow, offered after them,
  // shows they were received).
  a.sendTo("127.0.0.1", port, "q3");
  a.sendTo("127.0.0.1", port, "q4");
  b.sendTo("127.0.0.1", port, "b1");
  auto flowB = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowB);
  EXPECT_EQ(consumer.flows.size(), 0u);
  read = readUdp(*first);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q3")));
  read = readUdp(*second);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q4")));

  // The second flow asks for more: the next datagram is its, no new flow.
  Events<UdpRead> secondNext;
  readUdpInto(*second, secondNext);
  a.sendTo("127.0.0.1", port, "q5");
  auto got = secondNext.pop();
  ASSERT_TRUE(got && got->datagrams);
  EXPECT_THAT(*got->datagrams, ElementsAre(bytes("q5")));
  EXPECT_EQ(consumer.flows.size(), 0u);

  // Each flow answers the same client.
  EXPECT_EQ(writeUdp(*second, {bytes("x5")}, {local}), std::nullopt);
  EXPECT_EQ(writeUdp(*first, {bytes("x3")}, {local}), std::nullopt);
  EXPECT_EQ(a.receive().data, "x5");
  EXPECT_EQ(a.receive().data, "x3");
}

struct QueueBoundCase {
  std::string name;
  std::size_t maxDatagrams;
  std::size_t maxBytes;
};

class UdpQueueBoundTest : public LinuxHostTest,
                          public ::testing::WithParamInterface<QueueBoundCase> {};

TEST_P(UdpQueueBoundTest, DatagramsBeyondTheBoundAreDropped) {
  LinuxHostOptions options;
  options.maxQueuedDatagrams = GetParam().maxDatagrams;
  options.maxQueuedBytes = GetParam().maxBytes;
  options.shards = 1;  // the bound is per shard
  serve(options);
  UdpClient a, b;
  for (const char* query : {"q1__", "q2__", "q3__"}) a.sendTo("127.0.0.1", port, query);
  b.sendTo("127.0.0.1", port, "sentinel");  // after a's three were received
  auto flowA = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowA && consumer.next<UDPFlow>());
  UdpRead read = readUdp(*flowA);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q1__"), bytes("q2__")));
  // Delivered datagrams leave the budget: the flow queues again (its read
  // is asked for first, so the datagram finds the flow waiting for it).
  Events<UdpRead> next;
  readUdpInto(*flowA, next);
  a.sendTo("127.0.0.1", port, "q4__");
  auto later = next.pop();
  ASSERT_TRUE(later && later->datagrams);
  EXPECT_THAT(*later->datagrams, ElementsAre(bytes("q4__")));
}

INSTANTIATE_TEST_SUITE_P(Bounds, UdpQueueBoundTest,
                         ::testing::Values(QueueBoundCase{"PerFlowCount", 2, 1 << 20},
                                           // room for two 4-byte datagrams, not three
                                           QueueBoundCase{"HostBytes", 64,
                                                          3 * (4 + kQueuedDatagramCharge) - 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinuxHostTest, UdpWriteRefusesEndpointsThatAreNotTheFlows) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q");
  auto flow = consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  const auto invalid = makeHostError(HostError::kInvalidArgument);
  Endpoint ours{"127.0.0.1", port};
  EXPECT_EQ(writeUdp(*flow, {bytes("x"), bytes("y")}, {ours}), invalid);
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {Endpoint{"127.0.0.1", static_cast<uint16_t>(port + 1)}}),
            invalid);
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {Endpoint{"not an address", port}}), invalid);
  EXPECT_EQ(writeUdp(*flow, {bytes("x")}, {ours}), std::nullopt);
  EXPECT_EQ(a.receive().data, "x");
}

TEST_F(LinuxHostTest, UdpIdleFlowEndsWithAnEmptyReadAndIsForgotten) {
  LinuxHostOptions options;
  options.idleTimeout = std::chrono::milliseconds(20);
  serve(options);
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q1");
  auto first = consumer.next<UDPFlow>();
  ASSERT_TRUE(first);
  UdpRead read = readUdp(*first);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q1")));
  EXPECT_TRUE(isEnd(readUdp(*first)));  // nothing more from the client: idle end
  EXPECT_TRUE(isEnd(readUdp(*first)));  // and stays ended

  a.sendTo("127.0.0.1", port, "q2");
  auto second = consumer.next<UDPFlow>();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  read = readUdp(*second);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("q2")));
}

TEST_F(LinuxHostTest, UdpCapEndsTheLeastRecentlyActiveFlow) {
  LinuxHostOptions options;
  options.maxUdpFlows = 2;
  options.shards = 1;  // the cap is per shard
  serve(options);
  UdpClient a, b, c;
  a.sendTo("127.0.0.1", port, "a1");
  auto flowA = consumer.next<UDPFlow>();
  b.sendTo("127.0.0.1", port, "b1");
  auto flowB = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowA && flowB);
  EXPECT_FALSE(isEnd(readUdp(*flowA)));
  EXPECT_FALSE(isEnd(readUdp(*flowB)));
  Events<UdpRead> aEnd, bNext;
  readUdpInto(*flowA, aEnd);
  readUdpInto(*flowB, bNext);

  c.sendTo("127.0.0.1", port, "c1");  // a third client: a, the oldest, makes room
  auto flowC = consumer.next<UDPFlow>();
  ASSERT_TRUE(flowC);
  auto ended = aEnd.pop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEnd(*ended));

  b.sendTo("127.0.0.1", port, "b2");  // b lives on
  auto got = bNext.pop();
  ASSERT_TRUE(got && got->datagrams);
  EXPECT_THAT(*got->datagrams, ElementsAre(bytes("b2")));

  UdpRead readC = readUdp(*flowC);
  ASSERT_TRUE(readC.datagrams);
  EXPECT_THAT(*readC.datagrams, ElementsAre(bytes("c1")));
}

TEST_F(LinuxHostTest, UdpClosedFlowIsForgottenAndRefusesWrites) {
  serve();
  UdpClient a;
  a.sendTo("127.0.0.1", port, "q1");
  auto first = consumer.next<UDPFlow>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(isEnd(readUdp(*first)));
  first->closeRead(std::nullopt);
  first->closeWrite(std::nullopt);
  first->closeWrite(std::nullopt);  // idempotent
  EXPECT_EQ(writeUdp(*first, {bytes("x")}, {Endpoint{"127.0.0.1", port}}),
            makeHostError(HostError::kClosed));
  EXPECT_TRUE(isEnd(readUdp(*first)));

  a.sendTo("127.0.0.1", port, "q2");  // the same client starts a new flow
  auto second = consumer.next<UDPFlow>();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(LinuxHostTest, UdpDeclinedFlowDropsItsDatagram) {
  serve();
  consumer.accept = false;
  UdpClient a;
  a.sendTo("127.0.0.1", port, "dropped");
  auto declined = consumer.next<UDPFlow>();
  ASSERT_TRUE(declined);
  consumer.accept = true;
  a.sendTo("127.0.0.1", port, "kept");
  auto accepted = consumer.next<UDPFlow>();
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted, declined);
  UdpRead read = readUdp(*accepted);
  ASSERT_TRUE(read.datagrams);
  EXPECT_THAT(*read.datagrams, ElementsAre(bytes("kept")));
}

TEST_F(LinuxHostTest, UdpOverIPv6) {
  host = std::make_unique<LinuxHost>();
  if (host->bind("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  port = host->localEndpoint().port;
  host->serve(consumer.handler());
  UdpClient a(AF_INET6);
  a.sendTo("::1", port, "q");
  auto flow = consumer.next<UDPFlow>();
  ASSERT_TRUE(flow);
  UdpRead read = readUdp(*flow);
  ASSERT_TRUE(read.endpoints);
  EXPECT_THAT(*read.endpoints, ElementsAre(Endpoint{"::1", port}));
  EXPECT_EQ(read.endpoints->front().description(), "[::1]:" + std::to_string(port));
  EXPECT_EQ(writeUdp(*flow, {bytes("a")}, *read.endpoints), std::nullopt);
  Received got = a.receive();
  EXPECT_EQ(got.data, "a");
  EXPECT_EQ(got.host, "::1");
}

}  // namespace
}  // namespace vantelmoor::dnsproxy::linuxhost
